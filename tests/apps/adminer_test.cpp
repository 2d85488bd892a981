// Debian's Adminer (the multi-file version at /adminer/, as the package's own
// web server configuration publishes it) logging in to the test's MariaDB
// through its socket and running a query, through korvad and through nginx.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/apps/apps_harness.h"

namespace korva::apps {
namespace {

using korva::testing::Quote;

// Each test gets a fresh temporary root, a MariaDB started in it with one small table, and both
// servers serving Adminer's folder. A missing package fails the setup with the list of what is
// absent.
class Adminer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({"/usr/share/adminer/adminer/index.php", "/usr/sbin/mariadbd", "/usr/sbin/nginx",
                                   "/usr/bin/php-cgi"}),
                  "");
        ASSERT_FALSE(temp_.dir().empty());
        ASSERT_TRUE(db_.Start(temp_.Path("db")));
        ASSERT_TRUE(db_.Sql("CREATE DATABASE korva_apps;"
                            "CREATE TABLE korva_apps.fruit (id INT PRIMARY KEY, name VARCHAR(20));"
                            "INSERT INTO korva_apps.fruit VALUES (1, 'apple'), (2, 'cloudberry');"));
        ASSERT_TRUE(servers_.Start({.doc_root = "/usr/share/adminer",
                                    .shipped_rewrite_host = "",
                                    .nginx_locations = "",
                                    .php_env = {}}));
    }

    void TearDown() override {
        // The servers' logs are printed only when the test has already failed.
        if (HasFailure()) std::cerr << servers_.Logs();
    }

    // Declared before servers_, which is built from its directory. Members are destroyed in
    // reverse order, so the servers stop before the database and the temporary root go away.
    korva::testing::TempRoot temp_{"korva-apps-adminer"};
    MariaDb db_;
    TwoServers servers_{temp_.dir()};
};

// Where a Location header of Adminer's sends the client: Adminer writes a
// reference relative to its own folder ("?server=..."), or an absolute URL.
std::string Target(const Browser& b, const std::string& location) {
    // An absolute URL on the browser's own origin loses the origin and keeps its path. A path
    // starting with "/" is kept as it is. Anything else is taken relative to Adminer's folder, so
    // "?server=x" becomes "/adminer/?server=x".
    const std::string origin = b.Url("");
    if (location.rfind(origin, 0) == 0) return location.substr(origin.size());
    return location.rfind("/", 0) == 0 ? location : "/adminer/" + location;
}

TEST_F(Adminer, LogInAndQuery) {
    HttpReply login[2], result[2], style[2];
    for (int i = 0; i < 2; ++i) {
        const Browser& b = *servers_.both()[i];
        SCOPED_TRACE(b.name);
        login[i] = b.Get("/adminer/");
        ASSERT_EQ(login[i].status, 200) << login[i].head;
        // The stylesheet link in the login page is relative ("../adminer/..."), so its remainder
        // is fetched under /adminer/ for comparison.
        const std::string css = "/adminer/" + Between(login[i].body, "<link rel=\"stylesheet\" type=\"text/css\" href=\"../adminer/", "\"");
        style[i] = b.Get(css);

        // A successful login answers with a 302 redirect rather than a page. The database socket
        // goes in the server field after "localhost:".
        HttpReply r = b.Post("/adminer/", {{"auth[driver]", "server"},
                                           {"auth[server]", "localhost:" + db_.socket()},
                                           {"auth[username]", MariaDb::kUser},
                                           {"auth[password]", MariaDb::kPassword},
                                           {"auth[db]", "korva_apps"}});
        ASSERT_EQ(r.status, 302) << r.head << r.body.substr(0, 3000);
        // The redirect must lead to the test database's page, which must list the fruit table.
        const std::string database = Target(b, r.headers["location"]);
        ASSERT_NE(database.find("db=korva_apps"), std::string::npos) << database;
        r = b.Get(database);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(">fruit</a>"), std::string::npos) << r.body.substr(0, 3000);

        // The SQL command page, its token, and the query posted back.
        const std::string sql = database + "&sql=";
        r = b.Get(sql);
        ASSERT_EQ(r.status, 200);
        std::string token;
        // The token field of the form with id "form" is sent back with the query; an empty token
        // fails the test here.
        for (const auto& [name, value] : FormFields(r.body, "id=\"form\""))
            if (name == "token") token = value;
        ASSERT_FALSE(token.empty()) << r.body.substr(0, 3000);
        // The -F fields make curl send a multipart POST to the SQL page, with the limit left
        // empty.
        result[i] = b.Get(sql, "-F " + Quote("query=SELECT CONCAT('korva-', name) AS label FROM fruit ORDER BY id") +
                                   " -F limit= -F " + Quote("token=" + token));
    }
    // ExpectAlike's messages treat index 0 as korvad and index 1 as nginx. The login page must
    // show the server field on both.
    ExpectAlike(login[0], login[1], "auth[server]");
    ExpectAlike(style[0], style[1], "");
    EXPECT_EQ(style[0].status, 200);
    EXPECT_EQ(MediaType(style[0]), "text/css");
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both stylesheets.
    EXPECT_TRUE(style[0].body == style[1].body);
    ExpectAlike(result[0], result[1], "<td>korva-cloudberry");
    EXPECT_EQ(result[0].status, 200);
    EXPECT_NE(result[0].body.find("<td>korva-apple"), std::string::npos);
}

}  // namespace
}  // namespace korva::apps
