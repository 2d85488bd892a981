// Debian's DokuWiki with nice URLs (userewrite=1): korvad with korva_rewrite's
// shipped DokuWiki block against nginx with the rules DokuWiki documents for
// it, both on one copy of the wiki.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/apps/apps_harness.h"

namespace korva::apps {
namespace {

namespace fs = std::filesystem;
using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;

constexpr const char* kDokuWiki = "/usr/share/dokuwiki";

class DokuWiki : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({std::string(kDokuWiki) + "/doku.php", "/etc/dokuwiki/dokuwiki.php",
                                   "/var/lib/dokuwiki/data/pages", "/usr/sbin/nginx", "/usr/bin/php-cgi"}),
                  "");
        ASSERT_FALSE(temp_.dir().empty());
        // A copy of the wiki of the test's own, its configuration and data
        // inside it as in an upstream install: the copy leaves out Debian's
        // preload.php, which would send it to /etc/dokuwiki and /var/lib.
        // Files the wiki's own deny rules must keep from the web are then under
        // the document root, which is what those rules are there for.
        site_ = temp_.Path("wiki");
        std::string out;
        ASSERT_TRUE(Shell("cp -rL " + Quote(kDokuWiki) + " " + Quote(site_), &out)) << out;
        fs::remove(site_ + "/inc/preload.php");
        // The links to the (still empty) account files dangle; the rest copies.
        Shell("cp -rL /etc/dokuwiki " + Quote(site_ + "/conf"));
        ASSERT_TRUE(fs::exists(site_ + "/conf/dokuwiki.php"));
        ASSERT_TRUE(Shell("cp -rL /var/lib/dokuwiki/data " + Quote(site_ + "/data"), &out)) << out;
        WriteFile(site_ + "/conf/local.php",
                  "<?php\n"
                  "$conf['title'] = 'Korva Wiki';\n"
                  "$conf['lang'] = 'en';\n"
                  "$conf['savedir'] = '" + site_ + "/data';\n"
                  "$conf['useacl'] = 0;\n"
                  "$conf['userewrite'] = 1;\n"
                  // Page names keep their letters ("päivää", not "paivaa").
                  "$conf['deaccent'] = 0;\n");
        ASSERT_TRUE(GiveToPhp(site_ + "/data"));
        ASSERT_TRUE(GiveToPhp(site_ + "/conf"));

        ASSERT_TRUE(servers_.Start(
            {.doc_root = site_,
             .default_page = "doku.php",
             .shipped_rewrite_host = "wiki.example.com",
             .nginx_locations = "    location ~ /(data|conf|bin|inc|vendor)/ { deny all; }\n"
                                "    location ~ /\\.ht { deny all; }\n"
                                "    location / { try_files $uri $uri/ @dokuwiki; }\n"
                                "    location @dokuwiki {\n"
                                "      rewrite ^/_media/(.*) /lib/exe/fetch.php?media=$1 last;\n"
                                "      rewrite ^/_detail/(.*) /lib/exe/detail.php?media=$1 last;\n"
                                "      rewrite ^/_export/([^/]+)/(.*) /doku.php?do=export_$1&id=$2 last;\n"
                                "      rewrite ^/(.*) /doku.php?id=$1&$args last;\n"
                                "    }",
             .php_env = {}}));
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << servers_.Logs();
    }

    korva::testing::TempRoot temp_{"korva-apps-wiki"};
    std::string site_;
    TwoServers servers_{temp_.dir()};
    Browser& korvad_ = servers_.korvad;
    Browser& nginx_ = servers_.nginx;
};

TEST_F(DokuWiki, NiceUrlsEditSaveAndMedia) {
    // The wiki's own files are refused, its pages served by name.
    for (const char* path : {"/data/pages/wiki/dokuwiki.txt", "/conf/local.php", "/inc/init.php",
                             "/vendor/autoload.php", "/data/cache/", "/bin/indexer.php", "/data/.htaccess"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path);
        EXPECT_EQ(ours.status, 403);
        EXPECT_EQ(nginx_.Get(path).status, 403);
        EXPECT_EQ(ours.body.find("<?php"), std::string::npos);
        EXPECT_EQ(ours.body.find("Deny"), std::string::npos);
    }
    const HttpReply syntax = korvad_.Get("/wiki:syntax");
    EXPECT_EQ(syntax.status, 200);
    ExpectAlike(syntax, nginx_.Get("/wiki:syntax"), "Formatting Syntax");
    ExpectAlike(korvad_.Get("/"), nginx_.Get("/"), "Korva Wiki");
    const HttpReply no_page = korvad_.Get("/playground:none-here");
    ExpectAlike(no_page, nginx_.Get("/playground:none-here"), "This topic does not exist yet");

    const std::string image = std::string(kDokuWiki) + "/lib/tpl/dokuwiki/images/logo.png";
    const std::string image_bytes = ReadFile(image);
    ASSERT_FALSE(image_bytes.empty());
    for (Browser* b : servers_.both()) {
        SCOPED_TRACE(b->name);
        // A page name beyond ASCII, in the URL as DokuWiki writes its links.
        const std::string page = "/playground:p%C3%A4iv%C3%A4%C3%A4-" + b->name;
        // The editor, reached and posted back through the page's nice URL.
        HttpReply r = b->Get(page + "?do=edit");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("id=\"dw__editform\" action=\"" + page + "?do=edit\""), std::string::npos);
        auto fields = FormFields(r.body, "dw__editform");
        ASSERT_FALSE(fields.empty()) << r.body;
        // Anonymous writers get an empty token (DokuWiki guards logged-in users only).
        std::string sectok = "?";
        for (const auto& [name, value] : fields)
            if (name == "sectok") sectok = value;
        EXPECT_EQ(sectok, "");
        fields.emplace_back("wikitext", "====== Saved by " + b->name + " ======\n\nText from **" + b->name +
                                            "**, with an umlaut: \xC3\xA4.\n");
        fields.emplace_back("summary", "test edit");
        fields.emplace_back("do[save]", "1");
        r = b->Post(page + "?do=edit", fields);
        EXPECT_EQ(r.status / 100, 3) << r.head << r.body.substr(0, 3000);
        EXPECT_EQ(r.headers["location"], b->Url(page));

        r = b->Get("/lib/exe/mediamanager.php?ns=playground",
                   "-F " + Quote("sectok=" + sectok) + " -F " + Quote("mediaid=logo-" + b->name + ".png") +
                       " -F " + Quote("upload=@" + image + ";type=image/png"));
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body.find("class=\"error\""), std::string::npos) << r.body.substr(0, 3000);
    }
    // What either server saved reads the same through both.
    for (const std::string name : {"korvad", "nginx"}) {
        SCOPED_TRACE(name);
        const std::string page = "/playground:p%C3%A4iv%C3%A4%C3%A4-" + name;
        const HttpReply ours = korvad_.Get(page);
        EXPECT_EQ(ours.status, 200);
        ExpectAlike(ours, nginx_.Get(page), "Text from <strong>" + name + "</strong>, with an umlaut: \xC3\xA4.");
        const HttpReply raw = korvad_.Get("/_export/raw" + page);
        EXPECT_EQ(raw.status, 200);
        EXPECT_EQ(MediaType(raw), "text/plain");
        EXPECT_EQ(raw.body, nginx_.Get("/_export/raw" + page).body);
        EXPECT_NE(raw.body.find("====== Saved by " + name + " ======"), std::string::npos) << raw.body;

        const std::string media = "/_media/playground:logo-" + name + ".png";
        for (Browser* reader : servers_.both()) {
            const HttpReply file = reader->Get(media);
            EXPECT_EQ(file.status, 200) << reader->name << " " << media;
            EXPECT_EQ(MediaType(file), "image/png") << reader->name;
            EXPECT_TRUE(file.body == image_bytes) << reader->name << ": " << file.body.size() << " bytes";
        }
        EXPECT_TRUE(fs::exists(site_ + "/data/media/playground/logo-" + name + ".png"));
    }
}

}  // namespace
}  // namespace korva::apps
