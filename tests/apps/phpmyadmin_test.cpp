// Debian's phpMyAdmin at /phpmyadmin/, as the package's web server
// configuration publishes it, logging in to the test's MariaDB with cookie
// authentication and exporting a database as SQL, through korvad (the
// shipped phpMyAdmin block refusing what Debian's Apache configuration
// refuses) and through nginx.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/apps/apps_harness.h"

namespace korva::apps {
namespace {

namespace fs = std::filesystem;
using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;

constexpr const char* kConfD = "/etc/phpmyadmin/conf.d";

class PhpMyAdmin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({"/usr/share/phpmyadmin/index.php", "/etc/phpmyadmin/config.inc.php",
                                   "/usr/sbin/mariadbd", "/usr/sbin/nginx", "/usr/bin/php-cgi"}),
                  "");
        ASSERT_FALSE(temp_.dir().empty());
        ASSERT_TRUE(db_.Start(temp_.Path("db")));
        ASSERT_TRUE(db_.Sql("CREATE DATABASE korva_apps;"
                            "CREATE TABLE korva_apps.fruit (id INT PRIMARY KEY, name VARCHAR(20));"
                            "INSERT INTO korva_apps.fruit VALUES (1, 'apple'), (2, 'cloudberry');"));

        // Debian's config.inc.php includes every conf.d/*.php: this run's file
        // acts only for requests whose environment names it, so runs side
        // by side (and a site of the machine's own) keep their settings.
        const std::string prefix = "korva-apps-";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(kConfD, ec)) {
            // One left by a run that was killed: its process is gone.
            const std::string file = entry.path().filename().string();
            if (file.rfind(prefix, 0) == 0 && kill(std::atoi(file.c_str() + prefix.size()), 0) != 0 &&
                errno == ESRCH)
                fs::remove(entry.path(), ec);
        }
        const std::string name = prefix + std::to_string(getpid());
        config_ = std::string(kConfD) + "/" + name + ".php";
        WriteFile(config_,
                  "<?php\n"
                  "if (getenv('KORVA_APPS_PHPMYADMIN') === '" + name + "') {\n"
                  "    $cfg['blowfish_secret'] = 'korva-apps-0123456789abcdefghijk';\n"
                  "    $cfg['Servers'][1]['auth_type'] = 'cookie';\n"
                  "    $cfg['Servers'][1]['host'] = 'localhost';\n"
                  "    $cfg['Servers'][1]['connect_type'] = 'socket';\n"
                  "    $cfg['Servers'][1]['socket'] = '" + db_.socket() + "';\n"
                  "    $cfg['Servers'][1]['AllowNoPassword'] = false;\n"
                  "    $cfg['VersionCheck'] = false;\n"
                  "    $cfg['SendErrorReports'] = 'never';\n"
                  "}\n");
        ASSERT_TRUE(fs::exists(config_)) << "cannot write " << config_;
        fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);

        const std::string site = temp_.Path("site");
        fs::create_directories(site);
        fs::create_symlink("/usr/share/phpmyadmin", site + "/phpmyadmin");
        ASSERT_TRUE(servers_.Start(
            {.doc_root = site,
             .shipped_rewrite_host = "pma.example.com",
             // What Debian's configurations for Apache and lighttpd refuse.
             .nginx_locations = "    location ~ ^/phpmyadmin/(templates|libraries)(/|$) { deny all; }",
             .php_env = {},
             .site_env = {{"KORVA_APPS_PHPMYADMIN", name}}}));
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << servers_.Logs();
        std::error_code ec;
        if (!config_.empty()) fs::remove(config_, ec);
    }

    korva::testing::TempRoot temp_{"korva-apps-pma"};
    MariaDb db_;
    std::string config_;
    TwoServers servers_{temp_.dir()};
};

// The dump without its one line that names the minute it was made.
std::string Dump(const std::string& body) {
    std::istringstream in(body);
    std::string line, text;
    while (std::getline(in, line))
        if (line.rfind("-- Generation Time:", 0) != 0) text += line + "\n";
    return text;
}

TEST_F(PhpMyAdmin, LogInAndExport) {
    HttpReply login[2], home[2], dump[2];
    for (int i = 0; i < 2; ++i) {
        const Browser& b = *servers_.both()[i];
        SCOPED_TRACE(b.name);
        login[i] = b.Get("/phpmyadmin/");
        ASSERT_EQ(login[i].status, 200) << login[i].head;
        auto fields = FormFields(login[i].body, "id=\"login_form\"");
        ASSERT_FALSE(fields.empty()) << login[i].body.substr(0, 3000);
        for (auto& [name, value] : fields) {
            if (name == "pma_username") value = MariaDb::kUser;
            if (name == "pma_password") value = MariaDb::kPassword;
        }
        // Cookie authentication: the login sets the session's cookies and
        // sends the browser on to the start page.
        HttpReply r = b.Post("/phpmyadmin/index.php?route=/", fields);
        ASSERT_EQ(r.status, 302) << r.head << r.body.substr(0, 3000);
        const std::string location = r.headers["location"];
        ASSERT_EQ(location.rfind("/phpmyadmin/index.php?route=/", 0), 0u) << location;
        home[i] = b.Get(location);

        // A database's export page, and its form sent back as the browser
        // would: a quick export as SQL, as a file.
        r = b.Get("/phpmyadmin/index.php?route=/database/export&db=korva_apps");
        ASSERT_EQ(r.status, 200) << r.head;
        fields = FormFields(r.body, "name=\"dump\"");
        ASSERT_FALSE(fields.empty()) << r.body.substr(0, 3000);
        dump[i] = b.Post("/phpmyadmin/index.php?route=/export", fields);
    }
    ExpectAlike(login[0], login[1], "pma_password");
    // The start page's title names the server it came from.
    for (int i = 0; i < 2; ++i) {
        const int port = servers_.both()[i]->port;
        EXPECT_EQ(home[i].status, 200);
        const std::string title = "127.0.0.1:" + std::to_string(port) + " / localhost | phpMyAdmin ";
        EXPECT_EQ(Title(home[i].body).rfind(title, 0), 0u) << Title(home[i].body);
        EXPECT_NE(home[i].body.find(std::string(MariaDb::kUser) + "@localhost"), std::string::npos);
    }
    ExpectAlike(dump[0], dump[1], "(2, 'cloudberry');");
    EXPECT_EQ(dump[0].status, 200);
    EXPECT_EQ(MediaType(dump[0]), "text/x-sql");
    EXPECT_EQ(dump[0].headers["content-disposition"], "attachment; filename=\"korva_apps.sql\"");
    EXPECT_EQ(Dump(dump[0].body), Dump(dump[1].body));
    EXPECT_NE(dump[0].body.find("CREATE TABLE `fruit`"), std::string::npos) << dump[0].body;

    // Its styles, one through a link to Debian's shared JavaScript folder,
    // and the folders the package's configuration refuses.
    for (const char* path : {"/phpmyadmin/themes/pmahomme/css/theme.css",
                             "/phpmyadmin/js/vendor/codemirror/lib/codemirror.css"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = servers_.korvad.Get(path), peer = servers_.nginx.Get(path);
        EXPECT_EQ(ours.status, 200);
        EXPECT_EQ(MediaType(ours), "text/css");
        ExpectAlike(ours, peer, "");
        EXPECT_TRUE(ours.body == peer.body);
    }
    for (const char* path : {"/phpmyadmin/libraries/config.default.php", "/phpmyadmin/templates/",
                             "/phpmyadmin/templates/login/form.twig", "/phpmyadmin/libraries"}) {
        SCOPED_TRACE(path);
        const HttpReply ours = servers_.korvad.Get(path);
        EXPECT_EQ(ours.status, 403);
        EXPECT_EQ(ours.body.find("$cfg"), std::string::npos);
        EXPECT_EQ(servers_.nginx.Get(path).status, 403);
    }
}

}  // namespace
}  // namespace korva::apps
