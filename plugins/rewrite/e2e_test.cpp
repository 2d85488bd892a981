// korva_rewrite inside the real server: korvad on a temporary server root and
// a free loopback port, with requests from curl (and a raw socket where curl
// would tidy the path).
#include <gtest/gtest.h>

#include <string>

#include "host/testing/korvad_harness.h"

namespace {

using korva::testing::Raw;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

class RewriteE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        temp_.MakeDirs("Logs");
        temp_.CopyBundled("Config/MimeTypes.ini");
        WriteFile(root_ + "/Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nWriteAccessLog=False\r\n"
                  "[Plugins]\r\nEnabled=korva_rewrite\r\nkorva_rewrite=" + std::string(KORVA_ROOT_OUT) +
                      "/Plugins/korva_rewrite.so\r\n"
                      "[HandlerMap]\r\nEnabled=rw\r\nrw=korva_rewrite\r\n");
        WriteFile(root_ + "/Hosts/default.ini",
                  korva::testing::SiteIni({.port = port_, .doc_root = root_ + "/WebRoot"}));
        WriteFile(root_ + "/Plugins/Rewrite.ini",
                  "; rules for the test site\r\n"
                  "BeginRewrite " + host_ + "\r\n"
                  "RewriteRule ^/blog/([0-9]+)$ /posts/$1.txt [L]\r\n"
                  "RewriteRule ^/old/(.*)$ /new/$1 [R=301]\r\n"
                  "RewriteRule ^/private/ /index.html [F]\r\n"
                  "RewriteRule ^/gone$ /gone [G]\r\n"
                  "RewriteRule ^/files/(.*)$ /posts/$1\r\n"
                  "EndRewrite\r\n");
        WriteFile(root_ + "/WebRoot/index.html", "<h1>index</h1>\n");
        WriteFile(root_ + "/WebRoot/posts/7.txt", "post seven\n");
        WriteFile(root_ + "/secret.txt", "outside the document root\n");
        if (korvad_.Start(root_)) korvad_.WaitListening(port_);
    }

    Reply Curl(const std::string& path, const std::string& options = "") {
        return korva::testing::Fetch("http://" + host_ + path, options);
    }

    korva::testing::TempRoot temp_{"korva-rewrite-e2e"};
    const std::string root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    const std::string host_ = "127.0.0.1:" + std::to_string(port_);
    korva::testing::KorvadProcess korvad_;
};

TEST_F(RewriteE2E, RewriteToStaticFile) {
    Reply r = Curl("/blog/7");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "post seven\n");
    EXPECT_EQ(r.headers["content-type"].rfind("text/plain", 0), 0u) << r.headers["content-type"];
    // Another name of the same site reaches the same block.
    EXPECT_EQ(Curl("/blog/7", "-H 'Host: localhost:" + std::to_string(port_) + "'").body, "post seven\n");
}

TEST_F(RewriteE2E, PermanentRedirect) {
    Reply r = Curl("/old/a/b?x=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers["location"], "/new/a/b?x=1");  // with the query, as Apache
}

TEST_F(RewriteE2E, ForbiddenAndGone) {
    Reply f = Curl("/private/x");
    EXPECT_EQ(f.status, 403);
    EXPECT_NE(f.body.find("<li>您无权访问此资源。</li>"), std::string::npos) << f.body;
    Reply g = Curl("/gone");
    EXPECT_EQ(g.status, 410);
    EXPECT_NE(g.body.find("<li>您请求的资源已经永久失效。</li>"), std::string::npos) << g.body;
}

TEST_F(RewriteE2E, RoutedToTheModuleItself) {
    Reply r = Curl("/anything.rw");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("<li>This is the rewrite plugin for Korva Web Server</li>"), std::string::npos);
}

// Rules see the path with its dot segments resolved, so "/files/../.." is
// no rule's business; the server refuses it itself.
TEST_F(RewriteE2E, DotSegmentsCannotLeaveTheDocumentRoot) {
    const std::string answer =
        Raw(port_, "GET /files/../../secret.txt HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("outside the document root"), std::string::npos);
}

// Other spellings of a denied path, and of the host, are denied as well.
TEST_F(RewriteE2E, DenyRulesHoldForEverySpelling) {
    for (const char* target : {"/%70rivate/x", "//private/x", "/index.html/../private/x", "/./private/x"}) {
        SCOPED_TRACE(target);
        const std::string answer =
            Raw(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
    }
    // The site's block holds whatever the request calls the site: the server
    // serves all of these with it.
    const std::string port = std::to_string(port_);
    const std::string hosts[] = {"127.0.0.1.:" + port, "LOCALHOST:" + port, "127.0.0.1", "unknown.example",
                                 std::string(4000, 'h') + ".example"};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host.substr(0, 40));
        EXPECT_EQ(Raw(port_, "GET /private/x HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")
                      .rfind("HTTP/1.1 403", 0),
                  0u);
    }
    EXPECT_EQ(Raw(port_, "GET http://other.example/private/x HTTP/1.1\r\nHost: other.example\r\n"
                         "Connection: close\r\n\r\n")
                  .rfind("HTTP/1.1 403", 0),
              0u);
    EXPECT_EQ(Raw(port_, "GET /private/x HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
}

}  // namespace
