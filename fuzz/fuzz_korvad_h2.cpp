// libFuzzer target: HTTP/2 frames at korvad's TLS front door. A server is set
// up once on a scratch root with one TLS site (a certificate made at start),
// the test modules that read bodies and list variables; each input follows
// the client preface on a fresh loopback connection whose TLS handshake chose
// "h2" (resumed after the first, to keep inputs cheap), and this thread waits
// until the connection, its session and every stream it opened have ended,
// so that coverage belongs to the input.
//
// Besides the sanitizers, one promise is checked: whatever comes back starts
// with the server's SETTINGS frame, as the protocol asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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
#include <thread>

#include "fuzz/fuzz_server.h"
#include "fuzz/loopback.h"
#include "host/korvad/config.h"
#include "host/korvad/log.h"
#include "host/korvad/server.h"
#include "host/korvad/tls.h"
#include "host/testing/test_certificate.h"

namespace {

using namespace korva::korvad;
namespace fs = std::filesystem;
using korva::fuzz::Put;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void Fail(const char* why) {
    fprintf(stderr, "fuzz_korvad_h2: %s (%s)\n", why, strerror(errno));
    __builtin_trap();
}

Server* g_server = nullptr;
ListenerSlot* g_slot = nullptr;
korva::fuzz::Loopback g_loopback;
SSL_CTX* g_client = nullptr;
SSL_SESSION* g_session = nullptr;



}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/korva-fuzz-h2-XXXXXX";
    if (!mkdtemp(tmpl)) Fail("mkdtemp");
    const std::string root = tmpl;
    const std::string plugins = KORVA_TEST_PLUGINS;
    if (!korva::testing::MakeCertificate("localhost", root + "/site.crt", root + "/site.key")) Fail("certificate");
    Put(root + "/Config/Korva.ini",
        "[Settings]\r\nMaxConn=100\r\nLimitBodySize=4\r\nWriteAccessLog=False\r\nDirectoryListing=True\r\n"
        "[Plugins]\r\nEnabled=body\r\nbody=" + plugins + "/korvad_test_body.so\r\n"
        "[HandlerMap]\r\nEnabled=readbody,vars\r\nreadbody=body\r\nvars=body\r\n"
        "[SSL]\r\nEnabled=site\r\n[site]\r\nFile=" + root + "/site.crt\r\nCA=" + root + "/site.crt\r\nKeyFile=" +
            root + "/site.key\r\nKeyPassword=\r\n");
    Put(root + "/Config/MimeTypes.ini", "[MimeTypes]\r\nhtml=text/html\r\ntxt=text/plain\r\n");
    // The site's own listener stays idle: connections are handed to the server directly.
    Put(root + "/Hosts/default.ini",
        "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" + std::to_string(korva::fuzz::FreePort()) +
            "\r\ndoc_root=WebRoot\r\n"
        "default_pages=index.html\r\nrun_level=exec\r\nuse_ssl=1\r\nssl_section=site\r\n");
    Put(root + "/WebRoot/index.html", "<h1>index</h1>\n");
    Put(root + "/WebRoot/a.txt", std::string(70000, 'a'));
    Put(root + "/WebRoot/x.readbody", "");
    Put(root + "/WebRoot/x.vars", "");
    fs::create_directories(root + "/Logs");
    fs::create_directories(root + "/Plugins");

    g_server = korva::fuzz::StartServer(root);
    if (!g_server) Fail("server did not start");

    g_slot = korva::fuzz::UnboundSlot();
    std::vector<std::string> errors;
    g_slot->tls = TlsEndpoint::Make(g_server->config(), {0}, true, &errors, &g_slot->sites);
    if (!g_slot->tls) Fail("TLS site");

    g_client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(g_client, TLS1_2_VERSION);  // sessions resume at once
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(g_client, alpn, sizeof alpn - 1);

    if (!g_loopback.Listen()) Fail("loopback listener");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    int client = -1, fd = -1;
    if (!g_loopback.Connect(&client, &fd)) Fail("loopback connection");

    std::string reply;
    std::thread peer([&] {
        SSL* ssl = SSL_new(g_client);
        SSL_set_fd(ssl, client);
        if (g_session) SSL_set_session(ssl, g_session);
        if (SSL_connect(ssl) == 1) {
            if (!g_session) g_session = SSL_get1_session(ssl);
            SSL_write(ssl, kPreface, sizeof kPreface - 1);
            if (size > 0) SSL_write(ssl, data, static_cast<int>(size));
            shutdown(client, SHUT_WR);
            char buf[65536];
            int got;
            while ((got = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(got));
        }
        SSL_free(ssl);
        ERR_clear_error();
    });
    g_server->ServeAndWait(fd, *g_slot);  // the handshake's connection
    peer.join();
    // The session and the streams it opened end once the client has gone.
    if (!g_server->WaitForNoConnections(std::chrono::seconds(10))) Fail("a connection outlived its client");
    g_server->workers().WaitIdle(std::chrono::seconds(10));
    close(client);
    if (!reply.empty() && (reply.size() < 9 || reply[3] != 0x04)) Fail("a reply that does not open with SETTINGS");
    return 0;
}
