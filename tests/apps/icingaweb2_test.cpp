// Debian's Icinga Web 2, not configured yet, at /icingaweb2/ as the
// package's Apache configuration publishes it: korvad with that
// configuration's rewrite rules pasted as they are (the shipped Icinga Web 2
// block) against nginx with the configuration Icinga Web 2's own setup
// module writes for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/apps/apps_harness.h"

namespace korva::apps {
namespace {

namespace fs = std::filesystem;
using korva::testing::ReadFile;

constexpr const char* kPublic = "/usr/share/icingaweb2/public";

std::string Location(const HttpReply& r) {
    const auto it = r.headers.find("location");
    return it == r.headers.end() ? "" : it->second;
}

class IcingaWeb2 : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({std::string(kPublic) + "/index.php", "/usr/share/php/Icinga/Application/webrouter.php",
                                   "/usr/share/icingaweb2/modules/setup/module.info", "/usr/sbin/nginx",
                                   "/usr/bin/php-cgi"}),
                  "");
        ASSERT_FALSE(temp_.dir().empty());
        const std::string site = temp_.Path("site"), config = temp_.Path("config");
        fs::create_directories(site);
        fs::create_directories(config);
        fs::create_symlink(kPublic, site + "/icingaweb2");
        config_ = config;
        ASSERT_TRUE(servers_.Start(
            {.doc_root = site,
             .shipped_rewrite_host = "icinga.example.com",
             // What `icingacli setup config webserver nginx` prints (the setup
             // module's template), for the folder /icingaweb2; the harness's
             // parameters carry ICINGAWEB_CONFIGDIR.
             .nginx_locations = "    location ~ ^/icingaweb2/index\\.php(.*)$ {\n" + servers_.NginxPhp() +
                                "      fastcgi_index index.php;\n"
                                "      fastcgi_param SCRIPT_FILENAME " + kPublic + "/index.php;\n"
                                "      fastcgi_param REMOTE_USER $remote_user;\n"
                                "    }\n"
                                "    location ~ ^/icingaweb2(.+)? {\n"
                                "      alias " + kPublic + ";\n"
                                "      index index.php;\n"
                                "      try_files $1 $uri $uri/ /icingaweb2/index.php$is_args$args;\n"
                                "    }",
             .nginx_php_location = false,
             .php_env = {},
             // Debian's Apache configuration: SetEnv ICINGAWEB_CONFIGDIR.
             .site_env = {{"ICINGAWEB_CONFIGDIR", config}}}));
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << servers_.Logs();
    }

    korva::testing::TempRoot temp_{"korva-apps-icinga"};
    std::string config_;
    TwoServers servers_{temp_.dir()};
    Browser& korvad_ = servers_.korvad;
    Browser& nginx_ = servers_.nginx;
};

TEST_F(IcingaWeb2, UnconfiguredPagesSetupAndFiles) {
    // Files that exist are served as they are, the rest goes to index.php:
    // the front page sends to the login form, the style sheet and the
    // scripts are made by PHP, and Icinga Web 2 answers for what it lacks.
    struct Case {
        const char* path;
        int status;
        const char* needle;
    };
    for (const Case& c : {Case{"/icingaweb2/", 302, ""},
                          Case{"/icingaweb2/authentication/login", 200, "name=\"password\""},
                          Case{"/icingaweb2/css/icinga.min.css", 200, ".login-form"},
                          Case{"/icingaweb2/js/icinga.min.js", 200, "Icinga"},
                          Case{"/icingaweb2/img/icinga-logo.png", 200, "PNG"},
                          Case{"/icingaweb2/no/such/page", 404, "Page not found"},
                          Case{"/icingaweb2/img/no-such-picture.png", 404, "Page not found"}}) {
        SCOPED_TRACE(c.path);
        const HttpReply ours = korvad_.Get(c.path), peer = nginx_.Get(c.path);
        EXPECT_EQ(ours.status, c.status);
        ExpectAlike(ours, peer, c.needle);
        EXPECT_EQ(Location(ours), Location(peer));
        if (c.status == 200 && MediaType(ours) != "text/html") {
            EXPECT_TRUE(ours.body == peer.body);
        }
    }
    EXPECT_EQ(Location(korvad_.Get("/icingaweb2/")), "/icingaweb2/authentication/login");
    EXPECT_EQ(korvad_.Get("/icingaweb2/img/icinga-logo.png").body,
              ReadFile(std::string(kPublic) + "/img/icinga-logo.png"));
    // The link itself is a folder without its slash: Apache's answer, a
    // redirect to the folder (nginx's configuration hands it to index.php).
    // Folders are not listed.
    const HttpReply folder = korvad_.Get("/icingaweb2");
    EXPECT_EQ(folder.status, 301);
    EXPECT_EQ(Location(folder), "/icingaweb2/");
    EXPECT_EQ(korvad_.Get("/icingaweb2/img/").status, 404);

    // With a setup token in its configuration folder it shows the setup
    // wizard; the token, posted back, opens the next step.
    korva::testing::WriteFile(config_ + "/setup.token", "korva-setup-token\n");
    HttpReply step[2];
    for (int i = 0; i < 2; ++i) {
        const Browser& b = *servers_.both()[i];
        SCOPED_TRACE(b.name);
        HttpReply r = b.Get("/icingaweb2/authentication/login");
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(Location(r), "/icingaweb2/setup");
        r = b.Get("/icingaweb2/setup");
        ASSERT_EQ(r.status, 200) << r.head;
        auto fields = FormFields(r.body, "id=\"setup_welcome\"");
        ASSERT_FALSE(fields.empty()) << r.body.substr(0, 3000);
        for (auto& [name, value] : fields)
            if (name == "token") value = "korva-setup-token";
        fields.emplace_back("btn_next", "setup_modules");
        r = b.Post("/icingaweb2/setup", fields);
        EXPECT_EQ(r.status, 302) << r.head << r.body.substr(0, 3000);
        EXPECT_EQ(Location(r), "/icingaweb2/setup");
        step[i] = b.Get("/icingaweb2/setup");
    }
    ExpectAlike(step[0], step[1], "id=\"setup_modules\"");
    EXPECT_EQ(step[0].status, 200);
}

}  // namespace
}  // namespace korva::apps
