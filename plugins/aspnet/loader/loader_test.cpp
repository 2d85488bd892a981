// aspnet_loader through its real library: the registry file decides, the
// stand-in bridges show which library it forwards to.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/testing/test_host.h"
#include "platform/codepage.h"
#include "platform/dynlib.h"
#include "plugins/aspnet/loader/texts.h"

namespace fs = std::filesystem;
namespace loader = korva::aspnet::loader;
using korva::testing::TestHost;
using korva::testing::TestRequest;

namespace {

// Section header of the setup key the loader looks up; values below it carry a type prefix such as
// dword: or sz:, and lines end in \r\n.
const std::string kSection =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\n";
// The registry on which the loader forwards: Install is the number 1 and InstallPath contains
// v4.0.30319.
const std::string kInstalled = kSection +
                               "Install=dword:00000001\r\n"
                               "InstallPath=sz:/srv/korva/Framework/v4.0.30319/\r\n";

struct Info {
    std::string name, version, author, description;
};

// Each test gets a fresh temporary directory and points KORVA_REGISTRY at Registry.ini inside it;
// Registry() fills that file and TearDown removes the directory.
class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-aspnet-loader-XXXXXX";
        // mkdtemp creates the directory and rewrites the XXXXXX of tmpl in place, so dir_ takes
        // the name actually created.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        registry_ = (dir_ / "Registry.ini").string();
        ::setenv("KORVA_REGISTRY", registry_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KORVA_REGISTRY");
        fs::remove_all(dir_);
    }
    // Replaces the whole registry file; binary mode keeps the \r\n line ends exactly as written.
    void Registry(const std::string& content) {
        std::ofstream(registry_, std::ios::binary) << content;
    }
    // Loads the loader afresh (its decision runs at load), describes it and
    // unloads it again, as the console's plugin list does.
    static Info Describe() {
        korva::platform::DynamicLibrary lib;
        EXPECT_TRUE(lib.Open(TestHost::PluginPath("aspnet_loader"))) << lib.error();
        auto get_info = lib.Function<KORVA_GET_PLUGIN_INFO_FN>("Korva_GetPluginInfo");
        // When the library did not open or lacks the entry point, an empty Info makes every later
        // field comparison fail instead of crashing.
        if (!get_info) return {};
        char *n = nullptr, *v = nullptr, *a = nullptr, *d = nullptr;
        get_info(&n, &v, &a, &d);
        // The pointers point into the loaded library's own texts; they are copied into the
        // returned strings before lib's destructor unloads the library.
        return {n, v, a, d};
    }
    // The second place LoadBridge tries: a Plugins directory beside the running executable, found
    // through /proc/self/exe.
    static std::string PluginsBridge() {
        return fs::path(fs::read_symlink("/proc/self/exe")).parent_path() / "Plugins" /
               "aspnet_bridge.so";
    }
    // One of the test bridge builds under KORVA_TEST_PLUGINS; each answers with the name of its
    // directory, such as "path" or "incomplete".
    static std::string TestBridge(const char* which) {
        return std::string(KORVA_TEST_PLUGINS) + "/aspnet/" + which + "/aspnet_bridge.so";
    }

    fs::path dir_;
    std::string registry_;
};

// Converting the GBK bytes of the loader's own texts must give exactly these UTF-8 texts.
TEST_F(LoaderTest, OwnTextsAreTheGbkOfTheDocumentedTexts) {
    EXPECT_EQ(korva::platform::GbkToUtf8(loader::kName), "【×】 ASP.NET");
    EXPECT_EQ(korva::platform::GbkToUtf8(loader::kDescription),
              "您还未安装 .NET Framework(>= v.4.0.30319)，因此无法使用 ASP.NET 功能。"
              "如需使用，请正确安装 .NET 框架，重新启动计算机，并手动运行目录下的 ASP.NET "
              "初始化脚本。");
}

TEST_F(LoaderTest, WithoutTheFrameworkItDescribesItself) {
    // Each case is a registry FrameworkInstalled must reject; "version in other case" shows the
    // version match is case-sensitive, and "path as a number" shows a dword is not read as
    // InstallPath.
    const struct {
        const char* why;
        std::string registry;
    } cases[] = {
        {"no registry file", ""},
        {"no setup key", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\nInstall=dword:1\r\n"},
        {"Install 0", kSection + "Install=dword:0\r\nInstallPath=sz:/x/v4.0.30319/\r\n"},
        {"Install 2", kSection + "Install=dword:2\r\nInstallPath=sz:/x/v4.0.30319/\r\n"},
        {"Install as text", kSection + "Install=sz:1\r\nInstallPath=sz:/x/v4.0.30319/\r\n"},
        {"Install malformed", kSection + "Install=dword:1z\r\nInstallPath=sz:/x/v4.0.30319/\r\n"},
        {"no InstallPath", kSection + "Install=dword:1\r\n"},
        {"another version", kSection + "Install=dword:1\r\nInstallPath=sz:/x/v2.0.50727/\r\n"},
        {"version in other case",
         kSection + "Install=dword:1\r\nInstallPath=sz:/x/V4.0.30319/\r\n"},
        {"path as a number", kSection + "Install=dword:1\r\nInstallPath=dword:4\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(registry_);
        if (!c.registry.empty()) Registry(c.registry);
        const Info info = Describe();
        EXPECT_EQ(info.name, loader::kName);
        EXPECT_EQ(info.version, "1.0");
        EXPECT_EQ(info.author, "Oskel");
        EXPECT_EQ(info.description, loader::kDescription);
    }
}

// Install is 1 but the path names v3.5, so the loader keeps its own role: initialisation still
// succeeds and each request ends with status 500 and kErrorFragment in the body.
TEST_F(LoaderTest, WithoutTheFrameworkEveryRequestGetsTheErrorPage) {
    Registry(kSection + "Install=dword:1\r\nInstallPath=sz:/x/v3.5/\r\n");
    TestHost host;
    korva::host::Plugin* plugin = host.Load(TestHost::PluginPath("aspnet_loader"));
    ASSERT_NE(plugin, nullptr);  // initialises successfully all the same
    for (const char* path : {"/Default.aspx", "/handler.ashx?x=1"}) {
        TestRequest request;
        request.info.path = path;
        const auto response = host.Send(request, plugin);
        EXPECT_TRUE(response.finished);
        EXPECT_EQ(response.status, 500);
        EXPECT_NE(response.body.find(loader::kErrorFragment), std::string::npos) << response.body;
    }
    EXPECT_TRUE(host.log().empty());
}

TEST_F(LoaderTest, ForwardsToTheBridgeInTheExecutablesPluginsDirectory) {
    // Both a plain text and an expand_sz InstallPath are accepted, because only the version
    // substring of the path is checked.
    for (const std::string& registry :
         {kInstalled,
          kSection + "Install=dword:00000001\r\nInstallPath=expand_sz:%ROOT%/v4.0.30319\r\n"}) {
        Registry(registry);
        // The name "fake bridge plugins" shows the bridge was opened from the Plugins directory,
        // the bare-name load having found nothing.
        EXPECT_EQ(Describe().name, "fake bridge plugins");
    }

    TestHost host;
    korva::host::Plugin* plugin = host.Load(TestHost::PluginPath("aspnet_loader"));
    ASSERT_NE(plugin, nullptr);
    std::string name, version, author, description;
    plugin->GetInfo(&name, &version, &author, &description);
    EXPECT_EQ(name, "fake bridge plugins");
    EXPECT_EQ(version, "9.9");
    const auto response = host.Send(TestRequest{}, plugin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "plugins");

    // Korva_FreePlugin unloads the bridge.
    void* loaded = dlopen(PluginsBridge().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr);
    dlclose(loaded);
    // Freeing the host reaches Korva_FreePlugin, which closes the bridge; the NOLOAD lookup then
    // failing shows no reference to it remains.
    host.Free();
    EXPECT_EQ(dlopen(PluginsBridge().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(LoaderTest, TheBareNameComesFirst) {
    Registry(kInstalled);
    // A library already loaded under the name satisfies the bare-name load,
    // as one on the library path would.
    void* on_path = dlopen(TestBridge("path").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(on_path, nullptr) << dlerror();
    // The tag "path" shows the bare-name load succeeded, so the Plugins directory was never tried.
    EXPECT_EQ(Describe().name, "fake bridge path");
    dlclose(on_path);
}

// The "incomplete" build lacks Korva_FreePlugin, so Decide closes it again and the loader answers
// in its own name with the error page.
TEST_F(LoaderTest, AnIncompleteBridgeIsNotUsed) {
    Registry(kInstalled);
    void* incomplete = dlopen(TestBridge("incomplete").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(incomplete, nullptr) << dlerror();
    {
        TestHost host;
        korva::host::Plugin* plugin = host.Load(TestHost::PluginPath("aspnet_loader"));
        ASSERT_NE(plugin, nullptr);
        std::string name, version, author, description;
        plugin->GetInfo(&name, &version, &author, &description);
        EXPECT_EQ(name, loader::kName);
        EXPECT_EQ(host.Send(TestRequest{}, plugin).status, 500);
    }
    dlclose(incomplete);
    // The loader let go of it: nothing keeps it loaded any more.
    EXPECT_EQ(dlopen(TestBridge("incomplete").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
