// isapi_bridge through the in-memory host: the real module, real extension
// libraries (the probe extension runs each test's handler as its
// HttpExtensionProc), real files in a temporary server root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/testing/test_host.h"
#include "platform/dynlib.h"
#include "plugins/isapi/isapi.h"
#include "plugins/isapi/testing/probe_extension.h"

namespace korva::isapi {
namespace {

namespace fs = std::filesystem;
using testing::Response;
using testing::TestHost;
using testing::TestRequest;
using Handler = std::function<DWORD(EXTENSION_CONTROL_BLOCK*)>;

// The probe library as the test sees it: the loader hands the test the copy
// that the module loaded, so the handler runs inside the module's requests.
class Probe {
  public:
    // Opens the same library file the module loaded; the loader hands back the module's copy, so
    // the handler set here and the record read here are the ones the module's requests use.
    // Failures are EXPECTs, so the test keeps going and reports every problem.
    explicit Probe(const std::string& path) {
        EXPECT_TRUE(library_.Open(path)) << library_.error();
        set_ = library_.Function<IsapiProbeSetHandlerFn>("IsapiProbe_SetHandler");
        record_ = library_.Function<IsapiProbeRecordFn>("IsapiProbe_Record");
        EXPECT_TRUE(set_ && record_);
    }
    // Unregisters the trampoline so that a request reaching the probe after this object is gone
    // does not call into freed memory. TearDown destroys the probes before the host, while the
    // library is still loaded.
    ~Probe() {
        if (set_) set_(nullptr, nullptr);
    }
    // The handler is stored before the trampoline is registered with this object as context. Each
    // call replaces the previous handler, so one loaded extension can behave differently from one
    // request to the next.
    void Handle(Handler handler) {
        handler_ = std::move(handler);
        set_(&Trampoline, this);
    }
    // Reads the probe library's counters live on each call, such as loads, version calls,
    // terminate calls and flags, and the working directories seen at load and in
    // GetExtensionVersion. The values reflect every call since the library was loaded.
    const IsapiProbeRecord& record() const { return *record_(); }

  private:
    // C-callable bridge: the probe passes back the context pointer given to set_, which is cast
    // back to the Probe whose std::function is then run with the control block.
    static DWORD Trampoline(EXTENSION_CONTROL_BLOCK* ecb, void* self) {
        return static_cast<Probe*>(self)->handler_(ecb);
    }
    // This handle is opened alongside the module's own, so the library stays mapped at least as
    // long as this Probe lives.
    platform::DynamicLibrary library_;
    IsapiProbeSetHandlerFn set_ = nullptr;
    IsapiProbeRecordFn record_ = nullptr;
    Handler handler_;
};

// Reports whether a file is mapped into this process by matching the end of each /proc/self/maps
// line against the path. The tests use it to show that an unloaded or rejected library is really
// gone from memory.
bool IsMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

std::string TestExtension(const std::string& name) {
    // ISAPI_TEST_EXTENSIONS is the build directory of the test extensions, so "isapi_probe"
    // becomes that directory followed by "/isapi_probe.so".
    return std::string(ISAPI_TEST_EXTENSIONS) + "/" + name + ".so";
}

// Each test gets a fresh temporary server root holding Plugins and WebRoot, with KORVA_ROOT
// pointing at it. The tests expect the module to find Plugins/ISAPI.ini under this root.
class IsapiModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved because loading extensions changes the working directory. Tests compare it with
        // root_ after loading, and TearDown puts it back.
        saved_cwd_ = fs::current_path();
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a mutable
        // string.
        std::string tmpl = (fs::temp_directory_path() / "isapi-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Resolving symlinks, for example a linked temp directory, makes root_ match
        // current_path() and the directories the probe records, compared as exact strings.
        root_ = fs::canonical(tmpl).string();
        fs::create_directories(root_ + "/Plugins");
        fs::create_directories(root_ + "/WebRoot");
        ASSERT_EQ(::setenv("KORVA_ROOT", root_.c_str(), 1), 0);
    }

    // Order matters. The probes clear their handlers first, then the host frees the plugin and
    // unloads the extensions, and the working directory is restored before the root is removed.
    // The error_code overload keeps a cleanup failure from throwing.
    void TearDown() override {
        probes_.clear();
        host_.reset();
        fs::current_path(saved_cwd_);
        ::unsetenv("KORVA_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void WriteFile(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        // Binary mode keeps the "\r\n" line ends of the INI texts exactly as written.
        std::ofstream(path, std::ios::binary) << text;
    }
    // The module reads only this file for its configuration. It must be written before LoadBridge,
    // because the settings are read once when the plugin is initialised.
    void WriteIni(const std::string& text) { WriteFile(root_ + "/Plugins/ISAPI.ini", text); }

    // A copy of a built extension at `relative` under the root.
    std::string Install(const std::string& built, const std::string& relative) {
        const std::string to = root_ + "/" + relative;
        fs::create_directories(fs::path(to).parent_path());
        // Each test installs its own copy under the root. The copy's path is what the INI names,
        // what the probe opens and what IsMapped looks for.
        fs::copy_file(built, to, fs::copy_options::overwrite_existing);
        return to;
    }

    void LoadBridge() {
        // A fresh host per load. Loading isapi_bridge runs Korva_InitPlugin, which reads the INI
        // and loads every configured extension at once.
        host_ = std::make_unique<TestHost>();
        // The second argument is the Plugins directory; a later test shows relative library
        // entries resolved from it.
        bridge_ = host_->Load(TestHost::PluginPath("isapi_bridge"), root_ + "/Plugins");
        ASSERT_NE(bridge_, nullptr);
    }

    Probe& OpenProbe(const std::string& path) {
        // unique_ptr keeps each Probe at a fixed address while the vector grows, so the returned
        // reference and the trampoline's context stay valid.
        probes_.push_back(std::make_unique<Probe>(path));
        return *probes_.back();
    }

    // The common set-up: one probe extension serving the file extension "dll".
    Probe& LoadProbe() {
        const std::string path = Install(TestExtension("isapi_probe"), "ext/probe.so");
        // [ISAPI] Enabled lists extension names, and each name keys a library path. [Handlers]
        // Enabled lists file extensions, and each keys an extension name. Here requests ending in
        // .dll go to probe.
        WriteIni("[ISAPI]\r\nEnabled=probe\r\nprobe=" + path +
                 "\r\n[Handlers]\r\nEnabled=dll\r\ndll=probe\r\n");
        LoadBridge();
        return OpenProbe(path);
    }

    TestRequest Request(const std::string& path, const std::string& query = "") {
        TestRequest r;
        r.info.path = path;
        r.info.query = query;
        // The tests show the translated path is built from this document root, e.g. "/a/b.dll"
        // becomes root_ + "/WebRoot/a/b.dll".
        r.info.document_root = root_ + "/WebRoot";
        return r;
    }

    Response Send(const TestRequest& request) { return host_->Send(request, bridge_); }

    // Counts the host Service calls with this code among all calls recorded since the host was
    // created or last cleared. The bool comparison adds 0 or 1.
    int Count(int32_t code) const {
        int n = 0;
        for (const auto& call : host_->calls()) n += call.code == code;
        return n;
    }

    std::string root_;
    fs::path saved_cwd_;
    std::unique_ptr<TestHost> host_;
    host::Plugin* bridge_ = nullptr;
    std::vector<std::unique_ptr<Probe>> probes_;
};

// ------------------------------------------------------------- loading

TEST_F(IsapiModuleTest, LoadsWithTheLibraryDirectoryCurrentAndReturnsToTheRoot) {
    // a by a full path: its directory is current while it loads; b by bare
    // name through the normal library search (the test's RPATH), with the
    // directory untouched.
    const std::string a = Install(TestExtension("isapi_probe"), "ext/a.so");
    // a is named by full path, b by a bare file name that the library search resolves. Two
    // handlers, one and two, map to them.
    WriteIni("[ISAPI]\r\nEnabled=a,b\r\na=" + a +
             "\r\nb=isapi_search_probe.so\r\n"
             "[Handlers]\r\nEnabled=one,two\r\none=a\r\ntwo=b\r\n");
    LoadBridge();
    // Loading a changed into its directory, but after loading the module is back in the root.
    EXPECT_EQ(fs::current_path().string(), root_);
    EXPECT_TRUE(host_->log().empty());

    Probe& pa = OpenProbe(a);
    Probe& pb = OpenProbe(std::string(ISAPI_SEARCH_DIR) + "/isapi_search_probe.so");
    EXPECT_EQ(pa.record().loads, 1);
    EXPECT_EQ(pa.record().version_calls, 1);
    // a saw its own directory as current both in the loader and in GetExtensionVersion; b, found
    // by the search, saw the root in its version call.
    EXPECT_STREQ(pa.record().cwd_at_load, (root_ + "/ext").c_str());
    EXPECT_STREQ(pa.record().cwd_at_version, (root_ + "/ext").c_str());
    EXPECT_EQ(pb.record().version_calls, 1);
    EXPECT_STREQ(pb.record().cwd_at_version, root_.c_str());

    pa.Handle([](EXTENSION_CONTROL_BLOCK* ecb) {
        DWORD n = 1;
        ecb->WriteClient(ecb->ConnID, const_cast<char*>("a"), &n, HSE_IO_SYNC);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    pb.Handle([](EXTENSION_CONTROL_BLOCK* ecb) {
        DWORD n = 1;
        ecb->WriteClient(ecb->ConnID, const_cast<char*>("b"), &n, HSE_IO_SYNC);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    // Each request reaches the extension its file extension maps to, as the single-letter bodies
    // show.
    EXPECT_EQ(Send(Request("/x.one")).body, "a");
    EXPECT_EQ(Send(Request("/x.two")).body, "b");

    // Freeing the plugin calls each TerminateExtension exactly once, with HSE_TERM_MUST_UNLOAD
    // rather than the advisory flag.
    host_->Free();
    EXPECT_EQ(pa.record().terminate_calls, 1);
    EXPECT_EQ(pa.record().terminate_flags, DWORD{HSE_TERM_MUST_UNLOAD});
    EXPECT_EQ(pb.record().terminate_calls, 1);
}

TEST_F(IsapiModuleTest, RelativeLibraryDirectoriesAreTakenFromThePluginsDirectory) {
    // Every relative entry, not only the first: after each load the current
    // directory is the root, yet both libraries lie under Plugins/ext.
    const std::string a = Install(TestExtension("isapi_probe"), "Plugins/ext/a.so");
    const std::string b = Install(TestExtension("isapi_probe_noterm"), "Plugins/ext/b.so");
    // Both entries are relative; the second also resolves from Plugins, even though the first load
    // left the root current again.
    WriteIni("[ISAPI]\r\nEnabled=a,b\r\na=ext/a.so\r\nb=ext/b.so\r\n");
    LoadBridge();
    // front() is evaluated only when the check fails, and then the log is non-empty, so it shows
    // the first message.
    EXPECT_TRUE(host_->log().empty()) << host_->log().front();
    EXPECT_EQ(fs::current_path().string(), root_);
    EXPECT_STREQ(OpenProbe(a).record().cwd_at_version, (root_ + "/Plugins/ext").c_str());
    EXPECT_STREQ(OpenProbe(b).record().cwd_at_version, (root_ + "/Plugins/ext").c_str());
}

TEST_F(IsapiModuleTest, ExtensionWithoutTerminateExtensionIsServedAndUnloaded) {
    // This probe exports no TerminateExtension. Its absence is no load error, and freeing the
    // plugin still unloads it.
    const std::string path = Install(TestExtension("isapi_probe_noterm"), "ext/noterm.so");
    WriteIni("[ISAPI]\r\nEnabled=n\r\nn=" + path + "\r\n[Handlers]\r\nEnabled=dll\r\ndll=n\r\n");
    LoadBridge();
    EXPECT_EQ(Send(Request("/x.dll")).body, "probe");
    // Mapped while the plugin holds it; unmapped after Free, so the library was closed even
    // without a terminate call.
    EXPECT_TRUE(IsMapped(path));
    host_->Free();
    EXPECT_FALSE(IsMapped(path));
}

// Six entries: a text file, a missing file, a library without GetExtensionVersion, one without
// HttpExtensionProc, an empty path and a good library. Only the first four produce messages, in
// Enabled order; the empty entry is skipped silently.
TEST_F(IsapiModuleTest, BrokenLibrariesAreReportedAndLeftOut) {
    const std::string not_a_library = root_ + "/ext/text.so";
    WriteFile(not_a_library, "this is not a shared library\n");
    const std::string no_version = Install(TestExtension("isapi_no_version"), "ext/nover.so");
    const std::string no_proc = Install(TestExtension("isapi_no_proc"), "ext/noproc.so");
    const std::string good = Install(TestExtension("isapi_probe"), "ext/good.so");
    WriteIni(
        "[ISAPI]\r\nEnabled=text,missing,nover,noproc,empty,good\r\n"
        "text=" +
        not_a_library + "\r\nmissing=" + root_ +
        "/ext/missing.so\r\n"
        "nover=" +
        no_version + "\r\nnoproc=" + no_proc + "\r\nempty=\r\ngood=" + good +
        "\r\n[Handlers]\r\nEnabled=dll,so\r\ndll=noproc\r\nso=good\r\n");
    ::testing::internal::CaptureStdout();
    LoadBridge();
    // Each message reaches stdout as well, as a line with two leading tabs and a "\r\n" ending.
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::vector<std::string> expected{
        "ISAPI: Failed to load extension: text",
        "ISAPI: Failed to load extension: missing",
        "ISAPI: Extension: nover : Unable to locate GetExtensionVersion().",
        "ISAPI: Extension: noproc : Unable to locate HttpExtensionProc().",
    };
    EXPECT_EQ(host_->log(), expected);
    std::string lines;
    for (const auto& m : expected) lines += "\t\t" + m + "\r\n";
    EXPECT_EQ(console, lines);
    // Libraries that opened but lacked an entry point are closed again rather than kept mapped.
    EXPECT_FALSE(IsMapped(no_version));
    EXPECT_FALSE(IsMapped(no_proc));
    // Failed loads, including those that opened the library before being rejected, still leave the
    // root current.
    EXPECT_EQ(fs::current_path().string(), root_);

    // A handler naming an extension that did not load finds nothing.
    Response r = Send(Request("/x.dll"));
    // The dll handler names noproc, which was rejected, so the request falls to the 500 error
    // page. The so handler still reaches the good library.
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("<li>No ISAPI extension to handle the 'dll' request</li>"),
              std::string::npos);
    EXPECT_EQ(Send(Request("/x.so")).body, "probe");
}

TEST_F(IsapiModuleTest, WithoutExtensionsEveryRequestGetsTheNoExtensionError) {
    ::testing::internal::CaptureStdout();
    // With no INI the module is disabled and reports once that nothing loaded.
    LoadBridge();  // no ISAPI.ini at all
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\t\tISAPI: No extension loaded.\r\n");
    EXPECT_EQ(host_->log(), std::vector<std::string>{"ISAPI: No extension loaded."});
    // The impersonation token is asked for only after extensions are configured, never when the
    // module is disabled.
    EXPECT_EQ(Count(KV_IMPERSONATION_TOKEN), 0);

    // The request's file extension is lowered before lookup, so "Run.DLL" is reported as 'dll' in
    // the error list. The response is still finished with status 500.
    Response r = Send(Request("/scripts/Run.DLL"));
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("<li>No ISAPI extension to handle the 'dll' request</li>"),
              std::string::npos);
}

TEST_F(IsapiModuleTest, ImpersonationStateIsAskedForOnceWhenExtensionsAreConfigured) {
    LoadProbe();
    // Asked exactly once at load, not per request.
    EXPECT_EQ(Count(KV_IMPERSONATION_TOKEN), 1);
}

// Handler keys are kept as written in Enabled, while the request's file extension is lowered. With
// only "DLL" listed, nothing matches "dll".
TEST_F(IsapiModuleTest, OnlyLowerCaseHandlerKeysCanMatch) {
    const std::string path = Install(TestExtension("isapi_probe"), "ext/p.so");
    // With "DLL" alone, neither Run.DLL nor run.dll finds the extension.
    WriteIni("[ISAPI]\r\nEnabled=p\r\np=" + path + "\r\n[Handlers]\r\nEnabled=DLL\r\nDLL=p\r\n");
    LoadBridge();
    for (const char* url : {"/Run.DLL", "/run.dll"}) {
        Response r = Send(Request(url));
        EXPECT_EQ(r.status, 500) << url;
        EXPECT_NE(r.body.find("'dll'"), std::string::npos) << url;
    }
    // Resetting the host frees the plugin so the next LoadBridge reads the rewritten INI.
    host_.reset();

    // Listing both (one key line serves both, key names ignore case): the
    // lower-case entry is the one that matches.
    WriteIni("[ISAPI]\r\nEnabled=p\r\np=" + path +
             "\r\n[Handlers]\r\nEnabled=DLL,dll\r\nDLL=p\r\n");
    LoadBridge();
    for (const char* url : {"/Run.DLL", "/run.dll"})
        EXPECT_EQ(Send(Request(url)).body, "probe") << url;
}

TEST_F(IsapiModuleTest, UpperCaseFileExtensionsAreLookedUpLowered) {
    LoadProbe();
    // "Run.DLL" is lowered to "dll" and so finds the handler LoadProbe registered.
    EXPECT_EQ(Send(Request("/Run.DLL")).body, "probe");
}

TEST_F(IsapiModuleTest, PathWithoutDotIsAnInvalidExtensionName) {
    LoadProbe();
    TestRequest request = Request("/x.dll");
    // The file extension is taken from PATH_TRANSLATED, not from the URL. A translated path
    // without a dot yields the "Invalid extension name" error even though the URL ends in .dll.
    request.extra_vars = {{"PATH_TRANSLATED", root_ + "/WebRoot/noext"}};
    Response r = Send(request);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("<li>Invalid extension name</li>"), std::string::npos);
}

// ------------------------------------------------------------- the control block

TEST_F(IsapiModuleTest, ControlBlockCarriesTheRequest) {
    Probe& probe = LoadProbe();
    std::string seen;
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        std::ostringstream out;
        out << ecb->cbSize << '|' << std::hex << ecb->dwVersion << std::dec << '|'
            << ecb->dwHttpStatusCode << '|' << ecb->lpszLogData << '|' << ecb->lpszMethod << '|'
            << ecb->lpszQueryString << '|' << ecb->lpszPathInfo << '|' << ecb->lpszPathTranslated
            << '|' << ecb->cbTotalBytes << '|' << ecb->cbAvailable << '|'
            << (ecb->lpbData == nullptr) << '|' << ecb->lpszContentType << '|'
            << (ecb->ConnID != nullptr);
        seen = out.str();
        return DWORD{HSE_STATUS_SUCCESS};
    });
    // A POST with a query, a Content-Type and a 10-byte body, so every request member of the block
    // can be checked at once.
    TestRequest request = Request("/a/b.dll", "x=1&y=2");
    request.info.method = "POST";
    request.info.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    request.body = "0123456789";
    EXPECT_TRUE(Send(request).finished);
    // cbSize is this build's sizeof, and dwVersion 60000 in hex is 6 << 16 | 0. The status starts
    // at 200 and the log data is empty. The 10-byte body appears only in cbTotalBytes: cbAvailable
    // is 0 and lpbData null, so the body is read only through ReadClient.
    EXPECT_EQ(seen, std::to_string(sizeof(EXTENSION_CONTROL_BLOCK)) +
                        "|60000|200||POST|x=1&y=2|/a/b.dll|" + root_ +
                        "/WebRoot/a/b.dll|10|0|1|text/plain; charset=utf-8|1");
}

TEST_F(IsapiModuleTest, TotalBytesFromContentLength) {
    Probe& probe = LoadProbe();
    // Starts at 1 so that the expected 0 results prove the block's value was written.
    DWORD total = 1;
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        total = ecb->cbTotalBytes;
        return DWORD{HSE_STATUS_SUCCESS};
    });
    for (auto [length, expected] : std::vector<std::pair<std::string, DWORD>>{
             {"5000000000", 2147483647u}, {"-1", 0u}, {"abc", 0u}, {"77", 77u}}) {
        TestRequest request = Request("/x.dll");
        request.extra_vars = {{"CONTENT_LENGTH", length}};
        Send(request);
        EXPECT_EQ(total, expected) << length;
    }
}

TEST_F(IsapiModuleTest, LongRequestValuesAreKeptWhole) {
    Probe& probe = LoadProbe();
    std::string query, method;
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        query = ecb->lpszQueryString;
        method = ecb->lpszMethod;
        return DWORD{HSE_STATUS_SUCCESS};
    });
    TestRequest request = Request("/x.dll", std::string(10000, 'q'));
    // The method and the 10000-byte query arrive whole, with no fixed-size field cutting them.
    request.info.method = "VERSION-CONTROL-X";  // longer than 15 bytes
    Send(request);
    EXPECT_EQ(query, std::string(10000, 'q'));
    EXPECT_EQ(method, "VERSION-CONTROL-X");
}

TEST_F(IsapiModuleTest, WriteClientWithoutHeadersSendsTextHtmlOnce) {
    Probe& probe = LoadProbe();
    // Two writes with no header sent first: each succeeds and leaves n at the full byte count.
    probe.Handle([](EXTENSION_CONTROL_BLOCK* ecb) {
        for (const char* part : {"<p>one</p>", "<p>two</p>"}) {
            DWORD n = static_cast<DWORD>(std::strlen(part));
            EXPECT_TRUE(ecb->WriteClient(ecb->ConnID, const_cast<char*>(part), &n, HSE_IO_SYNC));
            EXPECT_EQ(n, std::strlen(part));
        }
        return DWORD{HSE_STATUS_SUCCESS};
    });
    Response r = Send(Request("/x.dll"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_EQ(r.body, "<p>one</p><p>two</p>");
    // Default headers with Content-Type text/html go out before the first write and are not
    // repeated on the second.
    EXPECT_EQ(Count(KV_SEND_HEADERS), 1);
}

TEST_F(IsapiModuleTest, GetServerVariable) {
    Probe& probe = LoadProbe();
    std::vector<std::string> results;
    auto ask = [&](EXTENSION_CONTROL_BLOCK* ecb, const char* name, DWORD capacity,
                   bool null_buffer = false) {
        char buffer[256];
        // Filled with '#' so that a value cut to fit shows exactly the bytes the callback wrote.
        std::memset(buffer, '#', sizeof buffer);
        DWORD size = capacity;
        SetLastError(0);
        BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name),
                                         null_buffer ? nullptr : buffer, &size);
        const DWORD error = GetLastError();
        std::string text = ok ? std::string(buffer) : std::string();
        if (!ok && capacity > 0 && capacity <= 5 && !null_buffer)
            text = std::string(buffer, capacity);
        // Each result reads "name ok size value-or-error", where size is what the callback left in
        // the size argument.
        results.push_back(std::string(name) + " " + std::to_string(ok) + " " +
                          std::to_string(size) + " " + (ok ? text : std::to_string(error)));
    };
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // The name is matched regardless of case. Over HTTPS the value is "1", with size 2
        // counting the terminating NUL.
        ask(ecb, "server_port_secure", 256);
        ask(ecb, "APPL_MD_PATH", 5);  // cut, yet TRUE with the full size
        ask(ecb, "INSTANCE_META_PATH", 256);
        ask(ecb, "REMOTE_ADDR", 5);  // too small: refused
        ask(ecb, "remote_addr", 256);
        ask(ecb, "REMOTE_ADDR", 0, true);  // a size query
        ask(ecb, "NO_SUCH_VARIABLE", 256);
        ask(ecb, "HTTP_X_PROBE", 256);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    TestRequest https = Request("/x.dll");
    https.info.https = true;
    https.info.instance_id = 7;
    https.info.remote_addr = "192.168.100.200";
    https.info.headers = {{"X-Probe", "yes"}};
    Send(https);
    const std::vector<std::string> expected{
        "server_port_secure 1 2 1",
        "APPL_MD_PATH 1 17 /LM/",
        "INSTANCE_META_PATH 1 12 /LM/W3SVC/7",
        "REMOTE_ADDR 0 16 122",
        "remote_addr 1 16 192.168.100.200",
        "REMOTE_ADDR 0 16 122",
        "NO_SUCH_VARIABLE 0 0 232",
        "HTTP_X_PROBE 1 4 yes",
    };
    EXPECT_EQ(results, expected);

    results.clear();
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        ask(ecb, "SERVER_PORT_SECURE", 256);
        ask(ecb, "APPL_PHYSICAL_PATH", 256);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    Send(Request("/x.dll"));
    // Without HTTPS the value is "0". APPL_PHYSICAL_PATH is the document root: root_ plus
    // "/WebRoot" (8 bytes) plus NUL gives root_.size() + 9.
    EXPECT_EQ(results,
              (std::vector<std::string>{"SERVER_PORT_SECURE 1 2 0",
                                        "APPL_PHYSICAL_PATH 1 " + std::to_string(root_.size() + 9) +
                                            " " + root_ + "/WebRoot"}));
}

TEST_F(IsapiModuleTest, ReadClientReadsTheBodyAndEndsWithZero) {
    Probe& probe = LoadProbe();
    std::string body;
    std::vector<DWORD> sizes;
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // Bounded to ten reads so that a callback that never reports 0 cannot loop forever.
        for (int i = 0; i < 10; ++i) {
            char buffer[7];
            DWORD n = sizeof buffer;
            EXPECT_TRUE(ecb->ReadClient(ecb->ConnID, buffer, &n));
            sizes.push_back(n);
            if (n == 0) break;
            body.append(buffer, n);
        }
        DWORD n = 7;  // after the end, still TRUE with nothing
        char buffer[7];
        EXPECT_TRUE(ecb->ReadClient(ecb->ConnID, buffer, &n));
        EXPECT_EQ(n, 0u);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    TestRequest request = Request("/x.dll");
    request.body = "hello, ISAPI world";
    // The host delivers the body in chunks of 5. With a 7-byte buffer each read returns one chunk,
    // so the 18 bytes arrive as 5, 5, 5 and 3, then 0 marks the end.
    request.body_chunk = 5;
    Send(request);
    EXPECT_EQ(body, "hello, ISAPI world");
    EXPECT_EQ(sizes, (std::vector<DWORD>{5, 5, 5, 3, 0}));
}

TEST_F(IsapiModuleTest, SendUrlAnswersWithARedirect) {
    Probe& probe = LoadProbe();
    // Both codes answer with a 302 whose Location is the URL passed in lpvBuffer, query included.
    for (DWORD request_code : {DWORD{HSE_REQ_SEND_URL}, DWORD{HSE_REQ_SEND_URL_REDIRECT_RESP}}) {
        probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
            EXPECT_TRUE(ecb->ServerSupportFunction(
                ecb->ConnID, request_code, const_cast<char*>("/elsewhere?a=1"), nullptr, nullptr));
            return DWORD{HSE_STATUS_SUCCESS};
        });
        Response r = Send(Request("/x.dll"));
        EXPECT_EQ(r.status, 302) << request_code;
        EXPECT_EQ(r.Header("Location"), "/elsewhere?a=1");
    }
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        SetLastError(0);
        // A URL containing CR/LF is refused with ERROR_INVALID_PARAMETER. No redirect is sent and
        // no header is injected, so the response is the default 200 with no Set-Cookie.
        EXPECT_FALSE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL,
                                                const_cast<char*>("/a\r\nSet-Cookie: s=1"), nullptr,
                                                nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        return DWORD{HSE_STATUS_SUCCESS};
    });
    Response r = Send(Request("/x.dll"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Set-Cookie"), "");
}

TEST_F(IsapiModuleTest, ResponseHeaderRequests) {
    Probe& probe = LoadProbe();
    struct Case {
        std::function<BOOL(EXTENSION_CONTROL_BLOCK*)> send;
        int status;
        std::string type;
    };
    auto header = [](const char* status, const char* text) {
        return [=](EXTENSION_CONTROL_BLOCK* ecb) {
            // SEND_RESPONSE_HEADER takes the status text in lpvBuffer and the header block through
            // lpdwDataType, hence the pointer cast.
            return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                              const_cast<char*>(status), nullptr,
                                              reinterpret_cast<LPDWORD>(const_cast<char*>(text)));
        };
    };
    auto header_ex = [](const char* status, const char* text) {
        return [=](EXTENSION_CONTROL_BLOCK* ecb) {
            HSE_SEND_HEADER_EX_INFO info{status, text, 999, 999, TRUE};  // counts are not used
            return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info,
                                              nullptr, nullptr);
        };
    };
    // A null status gives 200; a null header block gives no Content-Type. In both forms the body
    // written afterwards follows the headers sent.
    std::vector<Case> cases{
        {header("404 Not Found", "Content-Type: text/plain\r\n\r\n"), 404, "text/plain"},
        {header(nullptr, "Content-Type: text/plain\r\n\r\n"), 200, "text/plain"},
        {header("201 Created", nullptr), 201, ""},
        {header_ex("403 Forbidden", "Content-Type: image/png\r\n\r\n"), 403, "image/png"},
        {header_ex(nullptr, nullptr), 200, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // i is captured by reference; this is sound because the handler runs inside Send in the
        // same iteration.
        probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
            EXPECT_TRUE(cases[i].send(ecb));
            DWORD n = 4;
            ecb->WriteClient(ecb->ConnID, const_cast<char*>("body"), &n, 0);
            return DWORD{HSE_STATUS_SUCCESS};
        });
        Response r = Send(Request("/x.dll"));
        EXPECT_EQ(r.status, cases[i].status) << i;
        EXPECT_EQ(r.Header("Content-Type"), cases[i].type) << i;
        EXPECT_EQ(r.body, "body") << i;
    }
}

TEST_F(IsapiModuleTest, LogParameterAndUnsupportedRequests) {
    Probe& probe = LoadProbe();
    probe.Handle([](EXTENSION_CONTROL_BLOCK* ecb) {
        // The appended log parameter reaches the host log as its text, unchanged.
        EXPECT_TRUE(ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER,
                                               const_cast<char*>("user=42"), nullptr, nullptr));
        SetLastError(0);
        // 1001 is not served: FALSE with ERROR_INVALID_PARAMETER, and a log line naming the code.
        // An arbitrary code such as 4000000000 is treated the same way.
        EXPECT_FALSE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH,
                                                const_cast<char*>("/"), nullptr, nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        EXPECT_FALSE(
            ecb->ServerSupportFunction(ecb->ConnID, 4000000000u, nullptr, nullptr, nullptr));
        return DWORD{HSE_STATUS_SUCCESS};
    });
    // Clearing drops the load-time records, so the log holds only this request's three lines.
    host_->ClearRecords();
    EXPECT_TRUE(Send(Request("/x.dll")).finished);
    EXPECT_EQ(host_->log(), (std::vector<std::string>{
                                "user=42", "ISAPI : Unsupported ServerSupportFunction: 1001",
                                "ISAPI : Unsupported ServerSupportFunction: 4000000000"}));
}

TEST_F(IsapiModuleTest, MapUrlToPathNeverOverrunsLpszPath) {
    Probe& probe = LoadProbe();
    const std::string doc_root = root_ + "/WebRoot";
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        HSE_URL_MAPEX_INFO info;
        // Filled with 0x5a so that any member the server writes, other than lpszPath, would show.
        std::memset(&info, 0x5a, sizeof info);
        EXPECT_TRUE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX,
                                               const_cast<char*>("/img/a.png"), nullptr,
                                               reinterpret_cast<LPDWORD>(&info)));
        EXPECT_STREQ(info.lpszPath, (doc_root + "/img/a.png").c_str());
        EXPECT_EQ(info.dwFlags, 0x5a5a5a5au);  // the other members are left alone

        // A 261-character URL joined to the document root cannot fit in MAX_PATH (260). The call
        // fails with ERROR_INSUFFICIENT_BUFFER and writes nothing, dwFlags included.
        std::string long_url = "/" + std::string(MAX_PATH, 'u');
        std::memset(&info, 0x5a, sizeof info);
        SetLastError(0);
        EXPECT_FALSE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX,
                                                long_url.data(), nullptr,
                                                reinterpret_cast<LPDWORD>(&info)));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
        EXPECT_EQ(info.dwFlags, 0x5a5a5a5au);
        // Without an info structure the request is refused.
        EXPECT_FALSE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX,
                                                const_cast<char*>("/"), nullptr, nullptr));
        return DWORD{HSE_STATUS_SUCCESS};
    });
    EXPECT_TRUE(Send(Request("/x.dll")).finished);
}

TEST_F(IsapiModuleTest, NullPointersFromTheExtensionFailCleanly) {
    Probe& probe = LoadProbe();
    probe.Handle([](EXTENSION_CONTROL_BLOCK* ecb) {
        HCONN c = ecb->ConnID;
        char buffer[16];
        DWORD n = sizeof buffer;
        // A failure counts only when the callback both returns FALSE and sets
        // ERROR_INVALID_PARAMETER.
        auto fails = [](BOOL ok) { return !ok && GetLastError() == ERROR_INVALID_PARAMETER; };
        EXPECT_TRUE(
            fails(ecb->GetServerVariable(c, const_cast<char*>("REMOTE_ADDR"), buffer, nullptr)));
        EXPECT_TRUE(fails(ecb->GetServerVariable(c, nullptr, buffer, &n)));
        EXPECT_TRUE(
            fails(ecb->GetServerVariable(nullptr, const_cast<char*>("REMOTE_ADDR"), buffer, &n)));
        EXPECT_TRUE(fails(ecb->WriteClient(c, buffer, nullptr, 0)));
        n = 3;
        EXPECT_TRUE(fails(ecb->WriteClient(c, nullptr, &n, 0)));
        EXPECT_TRUE(fails(ecb->WriteClient(nullptr, buffer, &n, 0)));
        EXPECT_TRUE(fails(ecb->ReadClient(c, buffer, nullptr)));
        EXPECT_TRUE(fails(ecb->ReadClient(c, nullptr, &n)));
        EXPECT_TRUE(fails(ecb->ReadClient(nullptr, buffer, &n)));
        // With a null ConnID every served code fails. The second loop checks that a null buffer
        // fails for the codes that read lpvBuffer.
        for (DWORD code : {1u, 2u, 1003u, 1012u, 1016u, 4u})
            EXPECT_TRUE(fails(ecb->ServerSupportFunction(nullptr, code, buffer, &n, nullptr)))
                << code;
        for (DWORD code : {1u, 2u, 1003u, 1016u})
            EXPECT_TRUE(fails(ecb->ServerSupportFunction(c, code, nullptr, nullptr, nullptr)))
                << code;
        // Sizes of 0: nothing to write or read, and no harm done.
        n = 0;
        // A size of 0 with a null buffer succeeds for both writing and reading, and reading leaves
        // n at 0.
        EXPECT_TRUE(ecb->WriteClient(c, nullptr, &n, 0));
        EXPECT_TRUE(ecb->ReadClient(c, nullptr, &n));
        EXPECT_EQ(n, 0u);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    Response r = Send(Request("/x.dll"));
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.body, "");
}

// ------------------------------------------------------------- completion

TEST_F(IsapiModuleTest, RequestIsCompletedOnceWhateverTheExtensionDoes) {
    // Every result, including undefined values such as 0 and 77 and PENDING after an explicit
    // completion, must end the request exactly once. One or two DONE_WITH_SESSION calls inside the
    // handler must not end it again.
    Probe& probe = LoadProbe();
    struct Case {
        const char* what;
        int done_calls;
        DWORD result;
    } cases[] = {
        {"success", 0, HSE_STATUS_SUCCESS},
        {"keep-conn", 0, HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"error", 0, HSE_STATUS_ERROR},
        {"done, then success", 1, HSE_STATUS_SUCCESS},
        {"done twice, then pending", 2, HSE_STATUS_PENDING},
        {"undefined result", 0, 0},
        {"undefined result after done", 1, 77},
    };
    for (const Case& c : cases) {
        probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
            DWORD n = 2;
            ecb->WriteClient(ecb->ConnID, const_cast<char*>("ok"), &n, 0);
            // Within HttpExtensionProc the control block stays readable after
            // completion, as a second DONE_WITH_SESSION needs it.
            for (int i = 0; i < c.done_calls; ++i)
                EXPECT_TRUE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION,
                                                       nullptr, nullptr, nullptr));
            // Once completed, the request refuses output with ERROR_INVALID_PARAMETER, so the body
            // stays "ok".
            if (c.done_calls > 0) {
                // The completed request refuses further output.
                n = 2;
                SetLastError(0);
                EXPECT_FALSE(ecb->WriteClient(ecb->ConnID, const_cast<char*>("no"), &n, 0));
                EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
            }
            return c.result;
        });
        // Cleared before each Send so the counts below cover one request only.
        host_->ClearRecords();
        Response r = Send(Request("/x.dll"));
        EXPECT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.body, "ok") << c.what;
        EXPECT_EQ(Count(KV_END_REQUEST), 1) << c.what;
        // Seven allocations per request: a record, five texts and the control block. Only the five
        // texts are freed explicitly.
        EXPECT_EQ(Count(KV_ALLOC), 7) << c.what;  // record, five texts, control block
        EXPECT_EQ(Count(KV_FREE), 5) << c.what;   // the texts; the host reclaims the rest
        // No Service call made during the request reported failure.
        for (const auto& call : host_->calls())
            EXPECT_EQ(call.result, 1) << c.what << ": code " << call.code;
    }
}

TEST_F(IsapiModuleTest, PendingRequestIsCompletedFromTheExtensionsThread) {
    Probe& probe = LoadProbe();
    std::thread worker;
    probe.Handle([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // ecb is copied into the worker. The block stays valid after HttpExtensionProc returns
        // PENDING, until this thread's DONE_WITH_SESSION.
        worker = std::thread([ecb] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ecb->ServerSupportFunction(
                ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("202 Accepted"),
                nullptr,
                reinterpret_cast<LPDWORD>(const_cast<char*>("Content-Type: text/plain\r\n\r\n")));
            DWORD n = 5;
            ecb->WriteClient(ecb->ConnID, const_cast<char*>("later"), &n, 0);
            ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr,
                                       nullptr);
        });
        return DWORD{HSE_STATUS_PENDING};
    });
    // The expectations show the answer the worker wrote after its 20 ms delay, with status 202 and
    // one end call. The thread is joined before it goes out of scope.
    Response r = Send(Request("/x.dll"));
    worker.join();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "later");
    EXPECT_EQ(Count(KV_END_REQUEST), 1);
}

// ------------------------------------------------------------- sample extensions

class IsapiExamplesTest : public IsapiModuleTest {
  protected:
    void SetUp() override {
        IsapiModuleTest::SetUp();
        const std::string dir = ISAPI_EXAMPLES_DIR;
        // Five sample extensions, each served by a handler of the same name. The empty log
        // asserted below means all five loaded.
        WriteIni(
            "[ISAPI]\r\nEnabled=hello,echo,async,redirect,mapurl\r\n"
            "hello=" +
            dir + "/hello.so\r\necho=" + dir + "/echo.so\r\nasync=" + dir +
            "/async.so\r\nredirect=" + dir + "/redirect.so\r\nmapurl=" + dir +
            "/mapurl.so\r\n"
            "[Handlers]\r\nEnabled=hello,echo,async,redirect,mapurl\r\nhello=hello\r\n"
            "echo=echo\r\nasync=async\r\nredirect=redirect\r\nmapurl=mapurl\r\n");
        LoadBridge();
        ASSERT_TRUE(host_->log().empty());
    }
};

TEST_F(IsapiExamplesTest, HelloShowsTheRequest) {
    Response r = Send(Request("/app/x.hello", "name=korva"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    // The sample echoes the method, path info and query the control block carried, under a
    // text/plain header.
    EXPECT_EQ(r.body,
              "Hello from ISAPI!\r\nServer: Korva/1.0\r\nMethod: GET\r\nPath info: /app/x.hello\r\n"
              "Query: name=korva\r\n");
}

TEST_F(IsapiExamplesTest, EchoReturnsTheBody) {
    TestRequest request = Request("/x.echo");
    request.info.method = "POST";
    request.info.headers = {{"Content-Type", "application/json"}};
    // About 26 KB of JSON delivered in chunks of 1000, so the extension must read many times. The
    // Content-Type is echoed back as well.
    for (int i = 0; i < 3000; ++i) request.body += "{\"n\":" + std::to_string(i) + "}";
    request.body_chunk = 1000;
    Response r = Send(request);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, request.body);
}

TEST_F(IsapiExamplesTest, RedirectAndMapUrl) {
    // The query becomes the Location. A protocol-relative target such as "//evil.example/" comes
    // back as "/".
    Response r = Send(Request("/x.redirect", "/next.hello"));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/next.hello");
    EXPECT_EQ(Send(Request("/x.redirect", "//evil.example/")).Header("Location"), "/");
    r = Send(Request("/x.mapurl", "/img/logo.png"));
    EXPECT_EQ(r.body, root_ + "/WebRoot/img/logo.png\r\n");
    // A 401-character URL joined to the root exceeds MAX_PATH, and the sample answers 400.
    EXPECT_EQ(Send(Request("/x.mapurl", "/" + std::string(400, 'a'))).status, 400);
}

TEST_F(IsapiExamplesTest, AsynchronousAnswersFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Four threads send 25 requests each, alternating the asynchronous and synchronous samples, so
    // both paths run concurrently through one module.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                Response r = Send(Request(i % 2 ? "/x.async" : "/x.hello"));
                good += r.finished && r.status == 200 &&
                        (r.body.starts_with("Answered asynchronously") ||
                         r.body.starts_with("Hello from ISAPI!"));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kPerThread);
    // The extension's worker records its last call just after the client saw
    // the answer: count once it has been joined.
    host_->Free();
    EXPECT_EQ(Count(KV_END_REQUEST), kThreads * kPerThread);
}

}  // namespace
}  // namespace korva::isapi
