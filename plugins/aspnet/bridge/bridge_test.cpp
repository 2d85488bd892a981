// aspnet_bridge with the real Mono runtime and System.Web, driven through the
// in-memory host. One runtime serves the whole process, so the fixture loads
// the module once and every test sends requests to it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/variables.h"
#include "host/testing/test_host.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "plugins/aspnet/bridge/texts.h"

namespace fs = std::filesystem;
namespace reg = korva::platform::registry;
namespace texts = korva::aspnet::bridge;
using korva::testing::Response;
using korva::testing::TestHost;
using korva::testing::TestRequest;

namespace {

constexpr std::chrono::seconds kWait(120);

[[maybe_unused]] std::string Read(const fs::path& file) {
    std::stringstream ss;
    ss << std::ifstream(file, std::ios::binary).rdbuf();
    return ss.str();
}

[[maybe_unused]] void Write(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}

// The process-wide set-up: a registry file as the setup step writes it, two
// site directories (the second with a Chinese name) and the loaded module.
struct World {
    fs::path dir;
    fs::path framework;
    fs::path site1, site2;
    std::string registry;
    TestHost host;
    korva::host::Plugin* plugin = nullptr;
};
World* g_world = nullptr;

class BridgeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-aspnet-bridge-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_world = new World;
        World& w = *g_world;
        w.dir = tmpl;
        w.framework = w.dir / "Framework";
        w.registry = (w.dir / "Registry.ini").string();
        reg::Registry r(w.registry);
        const std::string setup =
            reg::KeyPath(reg::kLocalMachine, "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full");
        ASSERT_TRUE(r.SetDword(setup, "Install", 1));
        ASSERT_TRUE(r.SetText(setup, "InstallPath", (w.framework / "v4.0.30319/").string()));
        ASSERT_TRUE(r.SetText(reg::KeyPath(reg::kLocalMachine, "SOFTWARE\\Microsoft\\.NETFramework"),
                              "InstallRoot", w.framework.string() + "/"));
        ::setenv("KORVA_REGISTRY", w.registry.c_str(), 1);

        w.site1 = w.dir / "site1";
        w.site2 = w.dir / "站点二";
        for (const fs::path& site : {w.site1, w.site2}) {
            fs::create_directories(site);
            fs::copy(ASPNET_TEST_SITE, site, fs::copy_options::recursive);
        }
        w.plugin = w.host.Load(TestHost::PluginPath("aspnet_bridge"));
        ASSERT_NE(w.plugin, nullptr);
    }
    void TearDown() override {
        if (!g_world) return;
        g_world->host.Free();
        fs::remove_all(g_world->dir);
        // The runtime cannot be shut down and started again; the process ends here.
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

TestRequest Get(const fs::path& site, int instance, const std::string& path,
                const std::string& query = "") {
    TestRequest r;
    r.info.document_root = site.string();
    r.info.instance_id = instance;
    r.info.path = path;
    r.info.query = query;
    return r;
}

Response Send(const TestRequest& request) {
    return g_world->host.Send(request, g_world->plugin, kWait);
}

std::string Field(const std::string& body, const std::string& name) {
    const std::string key = "<p>" + name + ": ";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) return "(missing)";
    const std::size_t from = at + key.size();
    return body.substr(from, body.find("</p>", from) - from);
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_world, nullptr); ASSERT_NE(g_world->plugin, nullptr); }
    World& w() { return *g_world; }
};

TEST_F(BridgeTest, DefaultPageRenders) {
    const Response r = Send(Get(w().site1, 1, "/Default.aspx", "q=hello"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "query"), "hello");
    for (const auto& [name, value] : r.headers) std::printf("%s: %s\n", name.c_str(), value.c_str());
    std::printf("%s\n", r.body.c_str());
    EXPECT_NE(r.Header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_EQ(Field(r.body, "config-file"), (w().site1 / "Web.config").string());
}

}  // namespace
