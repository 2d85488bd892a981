// A front controller in Laravel's layout (the document root is the
// application's public/ folder, every path that names no file or folder goes
// to public/index.php): korvad with the rules of Laravel's public/.htaccess
// (the shipped Laravel block) against nginx with the configuration Laravel's
// deployment guide gives. The application is a few lines standing in for
// Laravel's router: it answers with what PHP was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "tests/apps/apps_harness.h"

namespace korva::apps {
namespace {

namespace fs = std::filesystem;
using korva::testing::Quote;
using korva::testing::WriteFile;

// What Laravel's request object reads to find its route and base URL, and
// the headers its .htaccess hands on.
constexpr const char* kFrontController = R"php(<?php
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$routes = ['/' => 'home', '/hello' => 'hello', '/api/user' => 'user'];
header('Content-Type: application/json');
if (!isset($routes[$path])) http_response_code(404);
echo json_encode([
    'route' => $routes[$path] ?? null,
    'method' => $_SERVER['REQUEST_METHOD'],
    'request_uri' => $_SERVER['REQUEST_URI'],
    'query' => $_SERVER['QUERY_STRING'] ?? '',
    'script_name' => $_SERVER['SCRIPT_NAME'],
    'script_filename' => basename($_SERVER['SCRIPT_FILENAME']),
    'php_self' => $_SERVER['PHP_SELF'],
    'path_info' => $_SERVER['PATH_INFO'] ?? '',
    'document_root' => $_SERVER['DOCUMENT_ROOT'] ?? null,
    'authorization' => $_SERVER['HTTP_AUTHORIZATION'] ?? null,
    'xsrf' => $_SERVER['HTTP_X_XSRF_TOKEN'] ?? null,
    'body' => file_get_contents('php://input'),
], JSON_UNESCAPED_SLASHES), "\n";
)php";

std::string Location(const HttpReply& r) {
    const auto it = r.headers.find("location");
    return it == r.headers.end() ? "" : it->second;
}

class Laravel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MissingPackages({"/usr/sbin/nginx", "/usr/bin/php-cgi"}), "");
        ASSERT_FALSE(temp_.dir().empty());
        const std::string app = temp_.Path("app");
        fs::create_directories(app + "/public/css");
        fs::create_directories(app + "/public/.well-known");
        WriteFile(app + "/.env", "APP_KEY=base64:secret\n");
        WriteFile(app + "/public/index.php", kFrontController);
        WriteFile(app + "/public/css/app.css", "body { color: #123; }\n");
        WriteFile(app + "/public/robots.txt", "User-agent: *\nDisallow:\n");
        WriteFile(app + "/public/.well-known/security.txt", "Contact: mailto:security@example.com\n");
        doc_root_ = app + "/public";
        ASSERT_TRUE(servers_.Start(
            {.doc_root = doc_root_,
             .shipped_rewrite_host = "laravel.example.com",
             // Laravel's deployment guide, for php-cgi instead of php-fpm.
             .nginx_locations = "    add_header X-Frame-Options \"SAMEORIGIN\";\n"
                                "    add_header X-Content-Type-Options \"nosniff\";\n"
                                "    charset utf-8;\n"
                                "    location / { try_files $uri $uri/ /index.php?$query_string; }\n"
                                "    location = /favicon.ico { access_log off; log_not_found off; }\n"
                                "    location = /robots.txt  { access_log off; log_not_found off; }\n"
                                "    error_page 404 /index.php;\n"
                                "    location ~ ^/index\\.php(/|$) {\n" +
                                servers_.NginxPhp() +
                                "      fastcgi_param SCRIPT_FILENAME $realpath_root$fastcgi_script_name;\n"
                                "      fastcgi_hide_header X-Powered-By;\n"
                                "    }\n"
                                "    location ~ /\\.(?!well-known).* { deny all; }",
             .nginx_php_location = false,
             .php_env = {}}));
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << servers_.Logs();
    }

    korva::testing::TempRoot temp_{"korva-apps-laravel"};
    std::string doc_root_;
    TwoServers servers_{temp_.dir()};
    Browser& korvad_ = servers_.korvad;
    Browser& nginx_ = servers_.nginx;
};

TEST_F(Laravel, FrontControllerFilesAndAuthorization) {
    // Routes, a query, a body, the Authorization and X-XSRF-TOKEN headers,
    // DOCUMENT_ROOT, and paths that name no file: the front controller gets
    // them all, with the same variables from either server; files are served
    // as they are.
    struct Case {
        const char* path;
        const char* options;
        int status;
        std::string needle;
    };
    for (const Case& c :
         {Case{"/", "", 200, "\"route\":\"home\""},
          Case{"/hello", "", 200, "\"route\":\"hello\""},
          Case{"/hello", "", 200, "\"document_root\":\"" + doc_root_ + "\""},
          Case{"/hello?name=caf%C3%A9&x=1", "", 200, "\"query\":\"name=caf%C3%A9&x=1\""},
          Case{"/hello", "--data-binary 'a=1&b=2'", 200, "\"body\":\"a=1&b=2\""},
          Case{"/api/user", "-H 'Authorization: Bearer korva-token-123'", 200,
               "\"authorization\":\"Bearer korva-token-123\""},
          Case{"/api/user", "-u 'user:pass word'", 200, "\"authorization\":\"Basic dXNlcjpwYXNzIHdvcmQ=\""},
          Case{"/api/user", "", 200, "\"authorization\":null"},
          Case{"/hello", "-H 'X-XSRF-TOKEN: korva-xsrf'", 200, "\"xsrf\":\"korva-xsrf\""},
          Case{"/no/such/route", "", 404, "\"request_uri\":\"/no/such/route\""},
          Case{"/css/missing.css", "", 404, "\"request_uri\":\"/css/missing.css\""},
          Case{"/css/app.css", "", 200, "color: #123"},
          Case{"/robots.txt", "", 200, "User-agent"},
          Case{"/.well-known/security.txt", "", 200, "Contact:"}}) {
        SCOPED_TRACE(std::string(c.path) + " " + c.options);
        const HttpReply ours = korvad_.Get(c.path, c.options), peer = nginx_.Get(c.path, c.options);
        EXPECT_EQ(ours.status, c.status);
        ExpectAlike(ours, peer, c.needle);
        EXPECT_EQ(ours.body, peer.body);
    }
    // Laravel's rules send a path with a trailing slash that names no folder
    // to the path without it (nginx's configuration leaves that to Laravel).
    const HttpReply slash = korvad_.Get("/hello/?x=1");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(Location(slash), "/hello?x=1");
    // What lies beside public/ stays out of reach.
    for (Browser* b : servers_.both())
        for (const char* path : {"/.env", "/../.env", "/%2e%2e/.env", "/css/..%2f..%2f.env"}) {
            SCOPED_TRACE(b->name + " " + path);
            const HttpReply r = b->Get(path, "--path-as-is");
            EXPECT_NE(r.status, 200);
            EXPECT_EQ(r.body.find("APP_KEY"), std::string::npos);
        }
}

}  // namespace
}  // namespace korva::apps
