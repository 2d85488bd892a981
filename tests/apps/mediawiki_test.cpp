// Debian's MediaWiki on SQLite with short URLs (/wiki/Page): korvad with
// korva_rewrite's shipped MediaWiki block (the rules of MediaWiki's manual
// for Apache) against nginx with the configuration the manual gives for it,
// both on one wiki, installed by MediaWiki's own installer.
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

constexpr const char* kMediaWiki = "/usr/share/mediawiki";
constexpr const char* kAdminPassword = "korva-admin-secret";

// The path of a Location header on `b`'s server (an absolute URL or a path).
std::string Target(const Browser& b, const std::string& location) {
    const std::string origin = b.Url("");
    return location.rfind(origin, 0) == 0 ? location.substr(origin.size()) : location;
}

std::string Location(const HttpReply& r) {
    const auto it = r.headers.find("location");
    return it == r.headers.end() ? "" : it->second;
}

// The action of the form whose opening tag holds `marker`, entities decoded.
std::string FormAction(const std::string& html, const std::string& marker) {
    const std::size_t at = html.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t open = html.rfind("<form", at);
    if (open == std::string::npos) return "";
    std::string action = Between(html.substr(open, html.find('>', at) - open), "action=\"", "\"");
    for (std::size_t amp; (amp = action.find("&amp;")) != std::string::npos;) action.replace(amp, 5, "&");
    return action;
}

void Set(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
         const std::string& value) {
    for (auto& field : fields)
        if (field.first == name) {
            field.second = value;
            return;
        }
    fields.emplace_back(name, value);
}

class MediaWiki : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({std::string(kMediaWiki) + "/includes/WebStart.php",
                                   std::string(kMediaWiki) + "/skins/Vector/skin.json",
                                   "/usr/lib/php/20220829/pdo_sqlite.so", "/usr/bin/php", "/usr/sbin/nginx",
                                   "/usr/bin/php-cgi"}),
                  "");
        ASSERT_FALSE(temp_.dir().empty());
        // The document root holds the wiki in /w as the manual lays it out:
        // Debian's files by symbolic link, an upload folder of the test's own
        // (with the package's .htaccess), the database and settings outside.
        site_ = temp_.Path("site");
        const std::string w = site_ + "/w";
        fs::create_directories(w + "/images");
        for (const auto& entry : fs::directory_iterator(kMediaWiki)) {
            const std::string name = entry.path().filename().string();
            if (name != "images" && name != "LocalSettings.php" && name != "config" && name != "extensions")
                fs::create_symlink(entry.path(), w + "/" + name);
        }
        fs::copy_file(std::string(kMediaWiki) + "/images/.htaccess", w + "/images/.htaccess");
        const std::string data = temp_.Path("data"), conf = temp_.Path("conf");
        fs::create_directories(data);
        fs::create_directories(conf);
        std::string out;
        ASSERT_TRUE(Shell("php " + Quote(std::string(kMediaWiki) + "/maintenance/install.php") +
                              " --dbtype sqlite --dbpath " + Quote(data) + " --dbname korva_wiki"
                              " --server http://127.0.0.1 --scriptpath /w --lang en --confpath " + Quote(conf) +
                              " --pass " + kAdminPassword + " 'Korva Wiki' Admin",
                          &out))
            << out;
        // What the installer wrote, then this site's own: the address each
        // request came to, short URLs, uploads into the site's folder.
        const std::string settings = conf + "/LocalSettings.php";
        WriteFile(settings, ReadFile(settings) +
                                "\n$wgServer = WebRequest::detectServer();\n"
                                "$wgArticlePath = '/wiki/$1';\n"
                                "$wgUsePathInfo = true;\n"
                                "$wgEnableUploads = true;\n"
                                "$wgUploadDirectory = '" + w + "/images';\n"
                                "$wgUploadPath = \"$wgScriptPath/images\";\n"
                                "$wgUseImageMagick = false;\n"
                                "$wgEnableEmail = false;\n");
        ASSERT_TRUE(GiveToPhp(data));
        ASSERT_TRUE(GiveToPhp(w + "/images"));

        ASSERT_TRUE(servers_.Start(
            {.doc_root = site_,
             .shipped_rewrite_host = "mediawiki.example.com",
             // Manual:Short URL/Nginx, for a wiki in /w with pages under /wiki/.
             .nginx_locations = "    location ~ ^/w/(index|load|api|thumb|opensearch_desc|rest|img_auth)\\.php$ {\n" +
                                servers_.NginxPhp() +
                                "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                                "    }\n"
                                "    location /w/images { }\n"
                                "    location /w/images/deleted { deny all; }\n"
                                "    location ~ ^/w/resources/(assets|lib|src) { try_files $uri 404; }\n"
                                "    location ~ ^/w/(skins|extensions)/.+\\.(css|js|gif|jpg|jpeg|png|svg|wasm|ttf"
                                "|woff|woff2)$ { try_files $uri 404; }\n"
                                "    location /w/rest.php/ { try_files $uri $uri/ /w/rest.php?$query_string; }\n"
                                "    location /wiki/ { rewrite ^/wiki/(?<pagename>.*)$ /w/index.php; }\n"
                                "    location = /robots.txt { }\n"
                                "    location = / { return 301 /wiki/Main_Page; }\n"
                                "    location / { return 404; }",
             .nginx_php_location = false,
             .php_env = {},
             .site_env = {{"MW_CONFIG_FILE", settings}}}));
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << servers_.Logs();
    }

    // Saves `text` as page `title` through the edit form and its token.
    void Edit(const Browser& b, const std::string& title, const std::string& text) {
        SCOPED_TRACE(b.name + " editing " + title);
        HttpReply r = b.Get("/wiki/" + title + "?action=edit");
        ASSERT_EQ(r.status, 200) << r.head;
        auto fields = FormFields(r.body, "id=\"editform\"");
        const std::string action = FormAction(r.body, "id=\"editform\"");
        ASSERT_EQ(action, "/w/index.php?title=" + title + "&action=submit") << r.body.substr(0, 3000);
        bool token = false;
        for (const auto& [name, value] : fields) token |= name == "wpEditToken" && !value.empty();
        ASSERT_TRUE(token) << r.body.substr(0, 3000);
        Set(fields, "wpTextbox1", text);
        Set(fields, "wpSummary", "test edit through " + b.name);
        Set(fields, "wpSave", "Save page");
        r = b.Post(action, fields);
        EXPECT_EQ(r.status / 100, 3) << r.head << r.body.substr(0, 3000);
        EXPECT_EQ(Target(b, r.headers["location"]), "/wiki/" + title);
    }

    korva::testing::TempRoot temp_{"korva-apps-mw"};
    std::string site_;
    TwoServers servers_{temp_.dir()};
    Browser& korvad_ = servers_.korvad;
    Browser& nginx_ = servers_.nginx;
};

TEST_F(MediaWiki, ShortUrlsEditUploadAndDeletedFiles) {
    // Pages by their short URL; the front page sends to the main page.
    const HttpReply main = korvad_.Get("/wiki/Main_Page");
    EXPECT_EQ(main.status, 200);
    ExpectAlike(main, nginx_.Get("/wiki/Main_Page"), "MediaWiki has been installed");
    for (Browser* b : servers_.both()) {
        const HttpReply front = b->Get("/");
        EXPECT_EQ(front.status, 301) << b->name;
        EXPECT_EQ(Target(*b, Location(front)), "/wiki/Main_Page") << b->name;
    }
    // The skin's styles through ResourceLoader, and a file as it is.
    for (const std::string path : {"/w/load.php?lang=en&modules=skins.vector.styles.legacy&only=styles&skin=vector",
                                   "/w/resources/assets/poweredby_mediawiki_88x31.png"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path), peer = nginx_.Get(path);
        EXPECT_EQ(ours.status, 200);
        ExpectAlike(ours, peer, "");
        EXPECT_TRUE(ours.body == peer.body);
        EXPECT_FALSE(ours.body.empty());
    }
    // MediaWiki's code is closed by its folders' .htaccess files (nginx's
    // configuration lets only the entry points run and answers 404).
    for (const std::string path : {"/w/includes/WebStart.php", "/w/maintenance/install.php", "/w/vendor/"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path);
        EXPECT_EQ(ours.status, 403);
        EXPECT_EQ(ours.body.find("<?php"), std::string::npos);
        EXPECT_EQ(nginx_.Get(path).status, 404);
    }

    // PHP in the upload folder does not run (images/.htaccess turns PHP off
    // for Apache; the manual's nginx configuration runs only the entry points).
    WriteFile(site_ + "/w/images/probe.php", "<?php echo 'ran' . ' as PHP';");
    for (const std::string path : {"/w/images/probe.php", "/w/images/probe.PHP", "/w/images/probe.php/x"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path);
        EXPECT_EQ(ours.status, 403);
        EXPECT_EQ(ours.body.find("ran as PHP"), std::string::npos);
        EXPECT_EQ(nginx_.Get(path).body.find("ran as PHP"), std::string::npos);
    }

    // Edits through the form, anonymous, each server its own page; the page
    // "Bin" is a page like any other.
    for (Browser* b : servers_.both()) Edit(*b, "Korva_from_" + b->name, "Text saved through '''" + b->name + "'''.");
    Edit(korvad_, "Bin", "A page whose name is also a folder's.");
    for (const std::string name : {"korvad", "nginx"}) {
        SCOPED_TRACE(name);
        const HttpReply ours = korvad_.Get("/wiki/Korva_from_" + name);
        EXPECT_EQ(ours.status, 200);
        ExpectAlike(ours, nginx_.Get("/wiki/Korva_from_" + name), "Text saved through <b>" + name + "</b>.");
    }
    // Titles that a server might take for something of its own are MediaWiki's
    // to answer: a page, a redirect to a title's first capital, pages that do
    // not exist yet (404 from MediaWiki).
    for (const auto& [path, needle] : {std::pair{"/wiki/Bin", "A page whose name is also a folder"},
                                       {"/wiki/bin", ""},
                                       {"/wiki/App_Data", "There is currently no text in this page"},
                                       {"/wiki/Web.config", "There is currently no text in this page"},
                                       {"/wiki/.Korva", "There is currently no text in this page"}}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path), peer = nginx_.Get(path);
        ExpectAlike(ours, peer, needle);
        EXPECT_EQ(Target(korvad_, Location(ours)), Target(nginx_, Location(peer)));
    }
    EXPECT_EQ(korvad_.Get("/wiki/Bin").status, 200);

    // Logged in, each uploads a picture through Special:Upload.
    const std::string picture = std::string(kMediaWiki) + "/resources/assets/poweredby_mediawiki_88x31.png";
    const std::string picture_bytes = ReadFile(picture);
    ASSERT_FALSE(picture_bytes.empty());
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        Browser& b = *servers_.both()[i];
        SCOPED_TRACE(b.name);
        HttpReply r = b.Get("/wiki/Special:UserLogin");
        ASSERT_EQ(r.status, 200) << r.head;
        auto fields = FormFields(r.body, "name=\"userlogin\"");
        Set(fields, "wpName", "Admin");
        Set(fields, "wpPassword", kAdminPassword);
        Set(fields, "wploginattempt", "Log in");
        r = b.Post(FormAction(r.body, "name=\"userlogin\""), fields);
        EXPECT_EQ(r.status, 302) << r.head << r.body.substr(0, 3000);

        r = b.Get("/wiki/Special:Upload");
        ASSERT_EQ(r.status, 200) << r.head;
        ASSERT_NE(r.body.find("mw-upload-form"), std::string::npos) << r.body.substr(0, 3000);
        const std::string file = "Korva-" + b.name + ".png";
        std::string form;
        fields = FormFields(r.body, "id=\"mw-upload-form\"");
        Set(fields, "wpDestFile", file);
        Set(fields, "wpUploadDescription", "Uploaded through " + b.name);
        Set(fields, "wpIgnoreWarning", "1");
        Set(fields, "wpUpload", "Upload file");
        for (const auto& [name, value] : fields) form += " --form-string " + Quote(name + "=" + value);
        r = b.Get(FormAction(r.body, "id=\"mw-upload-form\""),
                  form + " -F " + Quote("wpUploadFile=@" + picture + ";type=image/png"));
        EXPECT_EQ(r.status, 302) << r.head << r.body.substr(0, 3000);
        EXPECT_EQ(Target(b, r.headers["location"]), "/wiki/File:" + file);
        r = b.Get("/wiki/File:" + file);
        EXPECT_EQ(r.status, 200);
        // The file's own address: /w/images/<hash>/<file>.
        const std::string tail = "/" + file + "\"";
        const std::size_t end = r.body.find(tail);
        ASSERT_NE(end, std::string::npos) << r.body.substr(0, 3000);
        const std::size_t start = r.body.rfind("\"/w/images/", end);
        ASSERT_NE(start, std::string::npos);
        files[i] = r.body.substr(start + 1, end + tail.size() - 2 - start);
    }
    for (const std::string& path : files)
        for (Browser* reader : servers_.both()) {
            SCOPED_TRACE(reader->name + " " + path);
            const HttpReply file = reader->Get(path);
            EXPECT_EQ(file.status, 200);
            EXPECT_EQ(MediaType(file), "image/png");
            EXPECT_TRUE(file.body == picture_bytes) << file.body.size() << " bytes";
        }

    // A deleted file goes to images/deleted, which MediaWiki closes with an
    // .htaccess of its own; the manual's nginx configuration denies the folder.
    {
        HttpReply r = korvad_.Get("/w/api.php?action=query&meta=tokens&format=json");
        std::string token = Between(r.body, "\"csrftoken\":\"", "\"");
        ASSERT_FALSE(token.empty()) << r.body;
        for (std::size_t at; (at = token.find("\\\\")) != std::string::npos;) token.erase(at, 1);
        r = korvad_.Post("/w/api.php", {{"action", "delete"}, {"title", "File:Korva-nginx.png"},
                                        {"reason", "test"}, {"token", token}, {"format", "json"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("\"delete\":"), std::string::npos) << r.body;
    }
    const std::string deleted = site_ + "/w/images/deleted";
    ASSERT_NE(ReadFile(deleted + "/.htaccess").find("Require all denied"), std::string::npos);
    std::string kept;
    for (const auto& entry : fs::recursive_directory_iterator(deleted))
        if (entry.is_regular_file() && entry.path().filename() != ".htaccess")
            kept = entry.path().string().substr(site_.size());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(ReadFile(site_ + kept), picture_bytes);
    for (const std::string& path : {kept, std::string("/w/images/deleted/")}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path);
        EXPECT_EQ(ours.status, 403);
        EXPECT_TRUE(ours.body.find("PNG") == std::string::npos);
        EXPECT_EQ(nginx_.Get(path).status, 403);
    }
    for (Browser* reader : servers_.both()) EXPECT_EQ(reader->Get(files[1]).status, 404) << reader->name;
}

}  // namespace
}  // namespace korva::apps
