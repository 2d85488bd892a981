// libFuzzer target: raw bytes at korvad's front door. A server is set up once
// on a scratch root (static files, a directory without a default page, the
// test modules that read bodies, take them through the body callback and list
// variables, and the hook that moves /old/ to /new/); each input is written on
// a fresh loopback connection, the write side is shut, and the server's I/O
// threads serve the connection while this thread waits for it to close, so
// that coverage belongs to the input.
//
// Besides the sanitizers, two promises are checked: whatever comes back is
// HTTP, and nothing outside the document root ever leaves (a canary file
// beside it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_server.h"
#include "fuzz/loopback.h"
#include "host/korvad/config.h"
#include "host/korvad/log.h"
#include "host/korvad/server.h"

namespace {

using namespace korva::korvad;
namespace fs = std::filesystem;
using korva::fuzz::Put;

constexpr std::string_view kCanary = "KORVA7CANARY";

[[noreturn]] void Fail(const char* why) {
    const int e = errno;
    std::size_t fds = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) (void)entry, ++fds;
    fprintf(stderr, "fuzz_korvad_request: %s (%s; %zu descriptors open)\n", why, strerror(e), fds);
    __builtin_trap();
}

Server* g_server = nullptr;
ListenerSlot* g_slot = nullptr;
korva::fuzz::Loopback g_loopback;



}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/korva-fuzz-korvad-XXXXXX";
    if (!mkdtemp(tmpl)) Fail("mkdtemp");
    const std::string root = tmpl;
    const std::string plugins = KORVA_TEST_PLUGINS;
    Put(root + "/Config/Korva.ini",
        "[Settings]\r\nMaxConn=100\r\nLimitBodySize=4\r\nWriteAccessLog=False\r\nDirectoryListing=True\r\n"
        "[Plugins]\r\nEnabled=hook,body\r\nhook=" + plugins + "/korvad_test_hook.so\r\nbody=" + plugins +
            "/korvad_test_body.so\r\n"
            "[HandlerMap]\r\nEnabled=readbody,callback,vars\r\nreadbody=body\r\ncallback=body\r\nvars=body\r\n");
    Put(root + "/Config/MimeTypes.ini", "[MimeTypes]\r\nhtml=text/html\r\ntxt=text/plain\r\n");
    const std::string port = std::to_string(korva::fuzz::FreePort());
    // File order decides: the named site is tried before the catch-all one.
    Put(root + "/Hosts/0-static.ini",
        "[VirtualHost]\r\nauthority=static.test\r\nbind_ip=127.0.0.1\r\nbind_port=" + port +
            "\r\ndoc_root=Static\r\ndefault_pages=home.html\r\nrun_level=static\r\n");
    Put(root + "/Hosts/default.ini",
        "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" + port +
            "\r\ndoc_root=WebRoot\r\ndefault_pages=index.html,index.vars\r\nrun_level=exec\r\n");
    Put(root + "/WebRoot/index.html", "<h1>index</h1>\n");
    Put(root + "/WebRoot/a.txt", std::string(70000, 'a'));  // beyond the small-file path
    Put(root + "/WebRoot/new/page.txt", "moved\n");
    Put(root + "/WebRoot/sub/b c.txt", "b\n");
    Put(root + "/WebRoot/app/index.vars", "");
    Put(root + "/WebRoot/x.readbody", "");
    Put(root + "/WebRoot/x.callback", "");
    Put(root + "/Static/home.html", "static\n");
    Put(root + "/" + std::string(kCanary) + ".txt", std::string(kCanary) + "\n");
    fs::create_directories(root + "/Logs");
    fs::create_directories(root + "/Plugins");  // modules initialise there

    g_server = korva::fuzz::StartServer(root);
    if (!g_server) Fail("server did not start");
    g_slot = korva::fuzz::UnboundSlot();
    for (std::size_t i = 0; i < g_server->config().sites.size(); ++i) g_slot->sites.push_back(i);

    if (!g_loopback.Listen()) Fail("loopback listener");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    int client = -1, fd = -1;
    if (!g_loopback.Connect(&client, &fd)) Fail("loopback connection");

    std::string reply;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(client, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
    });
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = send(client, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early; the rest is not read
        off += static_cast<std::size_t>(n);
    }
    shutdown(client, SHUT_WR);

    g_server->ServeAndWait(fd, *g_slot);  // closes fd
    // A module may still be at work on a request whose client is gone; what
    // it holds belongs to this input, not to the next one's leak check.
    g_server->workers().WaitIdle(std::chrono::seconds(10));
    reader.join();
    close(client);

    if (!reply.empty() && !reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 "))
        Fail("a reply that is not HTTP");
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.find(kCanary) == std::string_view::npos && reply.find(kCanary) != std::string::npos)
        Fail("a file outside the document root was served");
    return 0;
}
