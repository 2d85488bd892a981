// Debian's WordPress on a MariaDB of the test's own, with "Post name"
// permalinks: korvad (korva_rewrite's shipped WordPress block) against nginx
// (try_files to index.php), both on one database and one uploads folder, each
// page linking to the server that answered it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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

constexpr const char* kWordPress = "/usr/share/wordpress";
constexpr const char* kBlogTitle = "Korva Apps Blog";
constexpr const char* kAdminPassword = "korva-admin-secret";

// JSON's "\/" back to "/", enough for the URLs WordPress sends.
std::string Unslash(std::string s) {
    for (std::size_t at = 0; (at = s.find("\\/", at)) != std::string::npos; ++at) s.erase(at, 1);
    return s;
}

// The path of a URL on `port`; empty when it names another place.
std::string LocalPath(const std::string& url, int port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    return url.rfind(origin + "/", 0) == 0 ? url.substr(origin.size()) : "";
}

// Where a Location header sends the client on `port`: an absolute URL's path,
// or a path as written (korvad's own redirects send the path alone).
std::string Target(const std::string& location, int port) {
    return location.rfind("/", 0) == 0 ? location : LocalPath(location, port);
}

// The first href or src on `port` ending in `extension` (before its query)
// among the tags holding `marker`.
std::string AssetPath(const std::string& html, int port, const std::string& marker, const std::string& attribute,
                      const std::string& extension) {
    for (std::size_t at = 0; (at = html.find(marker, at)) != std::string::npos; ++at) {
        const std::size_t open = html.rfind('<', at), close = html.find('>', at);
        const std::string tag = html.substr(open, close - open);
        for (const char quote : {'\'', '"'}) {
            const std::string url = Between(tag, attribute + "=" + quote, std::string(1, quote));
            const std::string path = LocalPath(url, port);
            const std::string file = path.substr(0, path.find('?'));
            if (file.size() > extension.size() && file.compare(file.size() - extension.size(), extension.size(),
                                                               extension) == 0)
                return path;
        }
    }
    return "";
}

class WordPress : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({std::string(kWordPress) + "/wp-settings.php",
                                   std::string(kWordPress) + "/wp-content/themes/twentytwentyone/style.css",
                                   "/usr/sbin/mariadbd", "/usr/sbin/nginx", "/usr/bin/php-cgi"}),
                  "");
        ASSERT_FALSE(temp_.dir().empty());
        ASSERT_TRUE(db_.Start(temp_.Path("db")));
        ASSERT_TRUE(db_.Sql("CREATE DATABASE wordpress"));

        // The document root: Debian's files by symbolic link (PHP resolves them,
        // so ABSPATH stays /usr/share/wordpress), a wp-content of the test's own.
        const std::string site = temp_.Path("site");
        fs::create_directories(site + "/wp-content/uploads");
        for (const auto& entry : fs::directory_iterator(kWordPress))
            if (entry.path().filename() != "wp-content")
                fs::create_symlink(entry.path(), site + "/" + entry.path().filename().string());
        for (const char* shared : {"themes", "plugins"})
            fs::create_symlink(std::string(kWordPress) + "/wp-content/" + shared,
                               site + "/wp-content/" + shared);
        ASSERT_TRUE(GiveToPhp(site + "/wp-content/uploads"));

        // Debian's wp-config.php reads /etc/wordpress/config-NAME.php, NAME
        // from WORDPRESS_CONFIG when the server passes one.
        const std::string prefix = "config-korva-apps-";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/etc/wordpress", ec)) {
            // One left by a run that was killed: its process is gone.
            const std::string file = entry.path().filename().string();
            if (file.rfind(prefix, 0) == 0 && kill(std::atoi(file.c_str() + prefix.size()), 0) != 0 &&
                errno == ESRCH)
                fs::remove(entry.path(), ec);
        }
        const std::string name = "korva-apps-" + std::to_string(getpid());
        config_ = "/etc/wordpress/config-" + name + ".php";
        WriteFile(config_,
                  "<?php\n"
                  "define('DB_NAME', 'wordpress');\n"
                  "define('DB_USER', '" + std::string(MariaDb::kUser) + "');\n"
                  "define('DB_PASSWORD', '" + std::string(MariaDb::kPassword) + "');\n"
                  "define('DB_HOST', 'localhost:" + db_.socket() + "');\n"
                  "define('WP_HOME', 'http://' . $_SERVER['HTTP_HOST']);\n"
                  "define('WP_SITEURL', WP_HOME);\n"
                  "define('WP_CONTENT_DIR', '" + site + "/wp-content');\n"
                  "define('WP_CONTENT_URL', WP_HOME . '/wp-content');\n"
                  "define('WP_DEFAULT_THEME', 'twentytwentyone');\n"
                  "define('WP_ENVIRONMENT_TYPE', 'local');\n"
                  // No calls to wordpress.org from the dashboard or the installer.
                  "define('WP_HTTP_BLOCK_EXTERNAL', true);\n"
                  "define('DISABLE_WP_CRON', true);\n"
                  "define('AUTOMATIC_UPDATER_DISABLED', true);\n");
        ASSERT_TRUE(fs::exists(config_)) << "cannot write " << config_;
        fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);

        ASSERT_TRUE(servers_.Start({.doc_root = site,
                                    .shipped_rewrite_host = "www.example.com",
                                    .nginx_locations = "    location / { try_files $uri $uri/ /index.php?$args; }",
                                    .php_env = {},
                                    .site_env = {{"WORDPRESS_CONFIG", name}}}));
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << servers_.Logs();
        std::error_code ec;
        if (!config_.empty()) fs::remove(config_, ec);
    }

    korva::testing::TempRoot temp_{"korva-apps-wp"};
    MariaDb db_;
    std::string config_;
    TwoServers servers_{temp_.dir()};
    Browser& korvad_ = servers_.korvad;
    Browser& nginx_ = servers_.nginx;
};

TEST_F(WordPress, InstallBrowseLogInPostAndUpload) {
    // The installer, then the site it made, through korvad.
    ExpectAlike(korvad_.Get("/wp-admin/install.php"), nginx_.Get("/wp-admin/install.php"), "weblog_title");
    HttpReply r = korvad_.Post("/wp-admin/install.php?step=2",
                               {{"weblog_title", kBlogTitle}, {"user_name", "admin"},
                                {"admin_password", kAdminPassword}, {"admin_password2", kAdminPassword},
                                {"pw_weak", "1"}, {"admin_email", "admin@example.com"}, {"blog_public", "0"}},
                               "", std::chrono::seconds(60));
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    ASSERT_NE(r.body.find("Success!"), std::string::npos) << r.body;
    // Pretty permalinks, set on the permalink screen through korvad. WordPress
    // offers there only structures under /index.php/ to a server it does not
    // know as Apache or nginx; a custom structure is taken as typed.
    ASSERT_EQ(korvad_.Get("/wp-login.php").status, 200);
    r = korvad_.Post("/wp-login.php", {{"log", "admin"}, {"pwd", kAdminPassword}, {"wp-submit", "Log In"},
                                       {"redirect_to", korvad_.Url("/wp-admin/")}, {"testcookie", "1"}});
    ASSERT_EQ(r.status, 302) << r.head << r.body.substr(0, 2000);
    r = korvad_.Get("/wp-admin/options-permalink.php");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find("value=\"/index.php/%postname%/\""), std::string::npos) << r.body.substr(0, 3000);
    auto fields = FormFields(r.body, "action=\"options-permalink.php\"");
    for (auto& [name, value] : fields) {
        if (name == "selection") value = "custom";
        if (name == "permalink_structure") value = "/%postname%/";
    }
    r = korvad_.Post("/wp-admin/options-permalink.php", fields);
    ASSERT_EQ(r.status, 302) << r.head << r.body.substr(0, 3000);
    // The page the browser is sent back to makes the new rules.
    r = korvad_.Get(Target(r.headers["location"], korvad_.port));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("setting-error-settings_updated"), std::string::npos) << r.body.substr(0, 3000);
    std::string structure;
    ASSERT_TRUE(db_.Sql("SELECT option_value FROM wordpress.wp_options WHERE option_name = 'permalink_structure'",
                        &structure));
    ASSERT_EQ(structure, "/%postname%/\n");

    // Reading: the front page, a permalink, a slug that names no post.
    const HttpReply front = korvad_.Get("/");
    ExpectAlike(front, nginx_.Get("/"), kBlogTitle);
    EXPECT_EQ(front.status, 200);
    const HttpReply hello = korvad_.Get("/hello-world/");
    ExpectAlike(hello, nginx_.Get("/hello-world/"), "Welcome to WordPress");
    EXPECT_EQ(hello.status, 200);
    const HttpReply missing = korvad_.Get("/no-such-post-here/");
    ExpectAlike(missing, nginx_.Get("/no-such-post-here/"), "Nothing here");
    EXPECT_EQ(missing.status, 404);
    // A post's plain link redirects to its permalink.
    HttpReply plain = korvad_.Get("/?p=1");
    EXPECT_EQ(plain.status, 301);
    EXPECT_EQ(plain.headers["location"], korvad_.Url("/hello-world/"));
    ExpectAlike(plain, nginx_.Get("/?p=1"), "");

    // More that WordPress answers through its front controller, a folder
    // without its slash, and a HEAD request: alike, redirects each to its
    // own server.
    for (const auto& [path, options] :
         {std::pair{"/hello-world", ""}, {"/hello-world/?replytocom=1", ""}, {"/?s=world", ""}, {"/feed/", ""},
          {"/robots.txt", ""}, {"/wp-sitemap.xml", ""}, {"/wp-json/", ""}, {"/wp-admin", ""},
          {"/hello-world/", "-I"}, {"/no-such-post-here/", "-I"}}) {
        SCOPED_TRACE(std::string(path) + " " + options);
        HttpReply ours = korvad_.Get(path, options), peer = nginx_.Get(path, options);
        EXPECT_EQ(ours.status, peer.status);
        EXPECT_EQ(Target(ours.headers["location"], korvad_.port), Target(peer.headers["location"], nginx_.port));
        if (ours.status / 100 == 3) continue;  // korvad's own redirects come without a body
        ExpectAlike(ours, peer, "");
    }

    // Stylesheets and scripts are files and keep their types.
    const std::string css = AssetPath(front.body, korvad_.port, "stylesheet", "href", ".css");
    const std::string js = AssetPath(front.body, korvad_.port, "<script", "src", ".js");
    ASSERT_FALSE(css.empty()) << front.body;
    ASSERT_FALSE(js.empty()) << front.body;
    for (const auto& [path, type] : {std::pair{css, "text/css"}, std::pair{js, "application/javascript"}}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path), peer = nginx_.Get(path);
        EXPECT_EQ(ours.status, 200);
        EXPECT_EQ(MediaType(ours), type);
        ExpectAlike(ours, peer, "");
        EXPECT_TRUE(ours.body == peer.body);
        EXPECT_FALSE(ours.body.empty());
    }

    const std::string upload = std::string(kWordPress) + "/wp-admin/images/w-logo-blue.png";
    const std::string upload_bytes = ReadFile(upload);
    ASSERT_FALSE(upload_bytes.empty());
    for (Browser* b : servers_.both()) {
        SCOPED_TRACE(b->name);
        // Logging in: the login form sets a test cookie, the post sends it back.
        ASSERT_EQ(b->Get("/wp-login.php").status, 200);
        r = b->Post("/wp-login.php", {{"log", "admin"}, {"pwd", kAdminPassword}, {"wp-submit", "Log In"},
                                      {"redirect_to", b->Url("/wp-admin/")}, {"testcookie", "1"}});
        EXPECT_EQ(r.status, 302) << r.head << r.body.substr(0, 2000);
        EXPECT_EQ(r.headers["location"], b->Url("/wp-admin/"));
        r = b->Get("/wp-admin/");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("Dashboard"), std::string::npos) << r.body.substr(0, 2000);
        EXPECT_NE(r.body.find("wp-admin-bar-my-account"), std::string::npos);

        // The REST API with the login cookie and its nonce: a post, then a
        // media upload as multipart form data.
        const std::string nonce = b->Get("/wp-admin/admin-ajax.php?action=rest-nonce").body;
        ASSERT_EQ(nonce.size(), 10u) << nonce;
        // A title that is not ASCII gives a slug WordPress percent-encodes.
        const std::string slug = "%e4%bd%a0%e5%a5%bd-from-" + b->name;
        r = b->Get("/wp-json/wp/v2/posts",
                   "-H 'X-WP-Nonce: " + nonce + "' -H 'Content-Type: application/json' --data-binary " +
                       Quote("{\"title\":\"\u4f60\u597d from " + b->name +
                             "\",\"status\":\"publish\",\"content\":\"Written through " + b->name + ".\"}"));
        EXPECT_EQ(r.status, 201) << r.head << r.body.substr(0, 2000);
        EXPECT_EQ(MediaType(r), "application/json");
        EXPECT_NE(r.body.find("\"link\":\"http:\\/\\/127.0.0.1:" + std::to_string(b->port) + "\\/" + slug + "\\/\""),
                  std::string::npos)
            << r.body.substr(0, 2000);

        r = b->Get("/wp-json/wp/v2/media", "-H 'X-WP-Nonce: " + nonce + "' -F " +
                                               Quote("file=@" + upload + ";type=image/png;filename=korva-" +
                                                     b->name + ".png"));
        EXPECT_EQ(r.status, 201) << r.head << r.body.substr(0, 2000);
        const std::string media = LocalPath(Unslash(Between(r.body, "\"source_url\":\"", "\"")), b->port);
        ASSERT_FALSE(media.empty()) << r.body.substr(0, 2000);
        for (Browser* reader : servers_.both()) {
            const HttpReply file = reader->Get(media);
            EXPECT_EQ(file.status, 200) << reader->name << " " << media;
            EXPECT_EQ(MediaType(file), "image/png") << reader->name;
            EXPECT_TRUE(file.body == upload_bytes) << reader->name << ": " << file.body.size() << " bytes";
        }
    }
    // Each post reads the same through either server, its path as browsers
    // send it, escapes in upper case.
    for (const std::string path : {"/%E4%BD%A0%E5%A5%BD-from-korvad/", "/%E4%BD%A0%E5%A5%BD-from-nginx/"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = korvad_.Get(path);
        EXPECT_EQ(ours.status, 200);
        ExpectAlike(ours, nginx_.Get(path), "Written through ");
    }
}

}  // namespace
}  // namespace korva::apps
