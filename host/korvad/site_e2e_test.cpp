// Which site serves a request, and what of that site a request meets: its
// rule blocks however the Host header is spelt, its hidden files judged on
// the file served, path info after a rewrite, folders that a .htaccess file
// closes, and the site's application environment. korvad with korva_rewrite
// and the test module that lists request variables (*.vars).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/testing/korvad_harness.h"

namespace {

using korva::testing::Raw;
using korva::testing::StatusOf;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

class SiteE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        temp_.MakeDirs("Logs");
        temp_.CopyBundled("Config/MimeTypes.ini");
        const std::string plugins = KORVA_TEST_PLUGINS;
        WriteFile(root_ + "/Config/Korva.ini",
                  "[Settings]\r\nMaxConn=100\r\nWriteAccessLog=False\r\nDirectoryListing=True\r\n"
                  "[Plugins]\r\nEnabled=korva_rewrite,body\r\nkorva_rewrite=" + std::string(KORVA_ROOT_OUT) +
                      "/Plugins/korva_rewrite.so\r\nbody=" + plugins + "/korvad_test_body.so\r\n"
                      "[HandlerMap]\r\nEnabled=vars\r\nvars=body\r\n");
        // Two named sites on one port, each authority written as a Host
        // header names it (with the port); the first takes unknown names.
        WriteFile(root_ + "/Hosts/1-wiki.ini",
                  korva::testing::SiteIni({.authority = wiki_, .port = port_, .doc_root = "Wiki"}) +
                      "[Environment]\r\nAPP_MODE=wiki one\r\n");
        WriteFile(root_ + "/Hosts/2-beta.ini",
                  korva::testing::SiteIni({.authority = "beta.test:" + std::to_string(port_),
                                           .port = port_,
                                           .doc_root = "Beta"}));
        WriteFile(root_ + "/Hosts/3-wild.ini",
                  korva::testing::SiteIni({.authority = "*.wild.test", .port = port_, .doc_root = "Wild"}));
        WriteFile(root_ + "/Plugins/Rewrite.ini",
                  "BeginRewrite " + wiki_ + "\r\n"
                  "RewriteRule ^/data/ - [F]\r\n"
                  "RewriteRule ^/wiki/(.*)$ /w/page.vars [L]\r\n"
                  "RewriteRule ^/app/(.*)$ /fix.vars/$1 [L]\r\n"
                  "EndRewrite\r\n");
        WriteFile(root_ + "/Wiki/who.txt", "wiki\n");
        WriteFile(root_ + "/Beta/who.txt", "beta\n");
        WriteFile(root_ + "/Wild/who.txt", "wild\n");
        WriteFile(root_ + "/Wiki/data/pages/secret.txt", "secret page\n");
        WriteFile(root_ + "/Wiki/w/page.vars", "");
        WriteFile(root_ + "/Wiki/fix.vars", "");
        WriteFile(root_ + "/Wiki/bin/tool.txt", "tool\n");
        WriteFile(root_ + "/Wiki/.git/config", "[core]\n");
        WriteFile(root_ + "/Wiki/w/images/deleted/.htaccess",
                  "<IfModule mod_authz_core.c>\n  Require all denied\n</IfModule>\n"
                  "<IfModule !mod_authz_core.c>\n  Deny from all\n</IfModule>\n");
        WriteFile(root_ + "/Wiki/w/images/deleted/a/b.png", "png");
        WriteFile(root_ + "/Wiki/w/images/c.png", "png");
        if (korvad_.Start(root_)) korvad_.WaitListening(port_);
    }

    std::string Get(const std::string& target, const std::string& host) {
        return Raw(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    }
    Reply Curl(const std::string& path, const std::string& host) {
        return korva::testing::Fetch(korva::testing::LocalUrl(port_, path), "-H " + korva::testing::Quote("Host: " + host));
    }

    korva::testing::TempRoot temp_{"korva-site-e2e"};
    const std::string root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    const std::string wiki_ = "wiki.example.com:" + std::to_string(port_);
    korva::testing::KorvadProcess korvad_;
};

TEST_F(SiteE2E, AnAuthorityWithItsPortIsChosen) {
    EXPECT_EQ(Curl("/who.txt", wiki_).body, "wiki\n");
    EXPECT_EQ(Curl("/who.txt", "beta.test:" + std::to_string(port_)).body, "beta\n");
    EXPECT_EQ(Curl("/who.txt", "BETA.test.").body, "beta\n");
    EXPECT_EQ(Curl("/who.txt", "a.b.Wild.test:" + std::to_string(port_)).body, "wild\n");
    EXPECT_EQ(Curl("/who.txt", "wild.test").body, "wiki\n");
    EXPECT_EQ(Curl("/who.txt", "nobody.test").body, "wiki\n");
}

// Every spelling of the Host header that reaches the wiki meets its rules.
TEST_F(SiteE2E, RuleBlocksHoldHoweverTheHostIsSpelt) {
    const std::string port = std::to_string(port_);
    const std::string secret = "/data/pages/secret.txt";
    const std::vector<std::string> hosts = {wiki_,         "WIKI.Example.COM:" + port, "wiki.example.com",
                                            "wiki.example.com.:" + port, "127.0.0.1:" + port, "anything",
                                            "[::1]:" + port, "localhost:0" + port, std::string(5000, 'a')};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host.substr(0, 40));
        const std::string answer = Get(secret, host);
        EXPECT_EQ(StatusOf(answer), 403) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("secret page"), std::string::npos);
    }
    // The absolute form's authority names the site, whatever the Host header says.
    const std::string absolute = Get("http://" + wiki_ + secret, "beta.test:" + port);
    EXPECT_EQ(StatusOf(absolute), 403) << absolute.substr(0, 200);
    const std::string old = Raw(port_, "GET " + secret + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusOf(old), 403) << old.substr(0, 200);
    // The other site has no such rule (and no such file).
    EXPECT_EQ(StatusOf(Get(secret, "beta.test:" + port)), 404);
}

// Hidden names are judged on the file served: a page named like a hidden
// folder reaches the front controller a rule names, the folder itself does not.
TEST_F(SiteE2E, HiddenNamesAreJudgedOnTheFileServed) {
    for (const char* page : {"/wiki/Bin", "/wiki/bin/x", "/wiki/.NET_Framework", "/wiki/App_Data", "/wiki/web.config"}) {
        SCOPED_TRACE(page);
        Reply r = Curl(page, wiki_);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("SCRIPT_NAME=/w/page.vars\n"), std::string::npos) << r.body;
    }
    for (const char* file : {"/bin/tool.txt", "/BIN/tool.txt", "/bin/", "/.git/config", "/%2Egit/config"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Curl(file, wiki_).status, 404);
    }
}

TEST_F(SiteE2E, PathInfoAfterARewrite) {
    Reply r = Curl("/app/a/b?x=1", wiki_);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("SCRIPT_NAME=/fix.vars\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("PATH_INFO=/a/b\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("SCRIPT_FILENAME=" + root_ + "/Wiki/fix.vars\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("QUERY_STRING=x=1\n"), std::string::npos) << r.body;
}

TEST_F(SiteE2E, AFolderClosedByHtaccessIsForbidden) {
    EXPECT_EQ(Curl("/w/images/deleted/a/b.png", wiki_).status, 403);
    EXPECT_EQ(Curl("/w/images/deleted/", wiki_).status, 403);
    EXPECT_EQ(Curl("/w/images/c.png", wiki_).status, 200);
    // The listing of the folder above shows the closed one but not its .htaccess.
    Reply listing = Curl("/w/images/", wiki_);
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body.find(".htaccess"), std::string::npos);
}

TEST_F(SiteE2E, EachSiteHasItsOwnApplicationEnvironment) {
    EXPECT_NE(Curl("/x.vars", wiki_).body.find("ENV:APP_MODE=wiki one\n"), std::string::npos);
    EXPECT_NE(Curl("/x.vars", "beta.test:" + std::to_string(port_)).body.find("ENV:APP_MODE=\n"),
              std::string::npos);
}

}  // namespace
