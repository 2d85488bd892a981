#include "plugins/fastcgi/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace korva::fcgi {
namespace {

using Strings = std::vector<std::string>;

TEST(AllHttp, LinesBecomeNameValueEntries) {
    const std::pair<std::string, Strings> cases[] = {
        {"HTTP_HOST:alpha\r\nHTTP_ACCEPT:*/*\r\n", {"HTTP_HOST=alpha", "HTTP_ACCEPT=*/*"}},
        {"HTTP_A:1\nHTTP_B:2", {"HTTP_A=1"}},  // the last line has no LF
        {"HTTP_REFERER:http://x:8/\r\n", {"HTTP_REFERER=http://x:8/"}},  // first ':' only
        {"NOCOLON\r\nHTTP_C:3\r\n", {"HTTP_C=3"}},
        {"HTTP_EMPTY:\r\n", {"HTTP_EMPTY="}},
        {"", {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(AllHttpEntries(in), out) << in;
}

TEST(ContentLength, ParsedAsUnsignedDecimal) {
    const std::pair<const char*, uint64_t> cases[] = {
        {"", 0},        {"abc", 0},      {"100000", 100000}, {"  42", 42}, {"12abc", 12},
        {"-5", 0},      {"18446744073709551615", UINT64_MAX}, {"99999999999999999999999", UINT64_MAX},
    };
    for (auto [text, value] : cases) EXPECT_EQ(ParseContentLength(text), value) << text;
}

TEST(Environment, FixedOrderAndPresenceRules) {
    std::map<std::string, std::string> vars = {
        {"ALL_HTTP", "HTTP_HOST:alpha\r\n"},
        {"REQUEST_METHOD", "POST"},
        {"QUERY_STRING", "a=1"},
        {"PATH_TRANSLATED", ""},
        {"CONTENT_TYPE", "text/plain"},
        {"SCRIPT_NAME", "/x.php"},
        {"HTTPS", ""},  // empty standard names are left out
        {"SERVER_PORT", "80"},
        {"DOCUMENT_ROOT", "/srv"},
    };
    auto lookup = [&](std::size_t index) -> std::optional<std::string_view> {
        auto it = vars.find(kEnvironmentNames[index]);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(BuildEnvironment(lookup, 12),
              (Strings{"HTTP_HOST=alpha", "REQUEST_METHOD=POST", "QUERY_STRING=a=1",
                       "PATH_TRANSLATED=", "CONTENT_LENGTH=12", "CONTENT_TYPE=text/plain",
                       "QUERY_STRING=a=1", "SCRIPT_NAME=/x.php", "SERVER_PORT=80",
                       "DOCUMENT_ROOT=/srv", "REQUEST_SCHEME=http", "GATEWAY_INTERFACE=CGI/1.1"}));

    // After a rewrite the application sees the URI the client sent, and
    // where the host found the script's path info.
    vars = {{"REQUEST_URI", "/index.php?p=7"}, {"UNENCODED_URL", "/blog/7?x=1"}, {"PATH_INFO", "/slug/"},
            {"REDIRECT_URL", "/blog/7"}, {"REDIRECT_STATUS", "200"}};
    EXPECT_EQ(BuildEnvironment(lookup, 0),
              (Strings{"CONTENT_LENGTH=0", "REQUEST_URI=/blog/7?x=1", "PATH_INFO=/slug/", "REDIRECT_URL=/blog/7",
                       "REDIRECT_STATUS=200", "REQUEST_SCHEME=http", "GATEWAY_INTERFACE=CGI/1.1"}));

    // Long values pass whole: nothing is cut to a fixed buffer.
    vars = {{"QUERY_STRING", std::string(5000, 'q')}};
    Strings env = BuildEnvironment(lookup, 0);
    ASSERT_EQ(env.size(), 5u);
    EXPECT_EQ(env[0].size(), 13u + 5000);
    EXPECT_EQ(env[1], "CONTENT_LENGTH=0");
}

// The site's pairs and a rewrite rule's E= reach the application after the
// CGI variables; as with Apache's SetEnv and E=, a variable the server set
// itself is not replaced, but HTTPS is not set on a plain connection.
TEST(Environment, ApplicationPairsFollowWithoutReplacingCgiVariables) {
    std::map<std::string, std::string> vars;
    auto lookup = [&](std::size_t index) -> std::optional<std::string_view> {
        auto it = vars.find(kEnvironmentNames[index]);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    // The entries after the fixed ones, and the REQUEST_SCHEME sent.
    auto tail = [&](const ApplicationPairs& pairs, std::string* scheme) {
        Strings env = BuildEnvironment(lookup, 0, pairs);
        Strings out;
        bool after = false;
        for (const std::string& e : env) {
            if (e.rfind("REQUEST_SCHEME=", 0) == 0) *scheme = e.substr(15);
            if (after) out.push_back(e);
            if (e == "GATEWAY_INTERFACE=CGI/1.1") after = true;
        }
        return out;
    };
    const std::string nul_name("A\0B", 3);
    const struct {
        const char* https;  // the host's HTTPS
        ApplicationPairs pairs;
        Strings after;
        const char* scheme;
        const char* https_sent;  // the HTTPS entry in the fixed part, or empty
    } cases[] = {
        {"off",
         {{"APP_ENV", "production"}, {"HTTP_AUTHORIZATION", "Bearer t"}, {"EMPTY", ""}},
         {"APP_ENV=production", "HTTP_AUTHORIZATION=Bearer t", "EMPTY="}, "http", "HTTPS=off"},
        // Names the host or the module set keep their values.
        {"off",
         {{"HTTP_HOST", "evil"}, {"SCRIPT_FILENAME", "/etc/passwd"}, {"REMOTE_ADDR", "1.2.3.4"},
          {"CONTENT_LENGTH", "9"}, {"REQUEST_SCHEME", "https"}, {"GATEWAY_INTERFACE", "x"}, {"KEEP", "1"}},
         {"KEEP=1"}, "http", "HTTPS=off"},
        // Names no environment can carry.
        {"off", {{"", "x"}, {"A=B", "x"}, {nul_name, "x"}, {"OK", "=1"}}, {"OK==1"}, "http", "HTTPS=off"},
        // Behind a proxy that ended TLS.
        {"off", {{"HTTPS", "on"}}, {"HTTPS=on"}, "https", ""},
        {"on", {{"HTTPS", "off"}}, {}, "https", "HTTPS=on"},
        {nullptr, {{"HTTPS", "on"}}, {"HTTPS=on"}, "https", ""},
        {"on", {}, {}, "https", "HTTPS=on"},
    };
    for (const auto& c : cases) {
        vars = {{"ALL_HTTP", "HTTP_HOST:alpha\r\n"}, {"SCRIPT_FILENAME", "/srv/x.php"}, {"REMOTE_ADDR", "10.0.0.1"}};
        if (c.https) vars["HTTPS"] = c.https;
        std::string scheme;
        EXPECT_EQ(tail(c.pairs, &scheme), c.after) << c.after.size();
        EXPECT_EQ(scheme, c.scheme) << (c.https ? c.https : "no HTTPS");
        Strings env = BuildEnvironment(lookup, 0, c.pairs);
        const auto fixed_end = std::find(env.begin(), env.end(), "GATEWAY_INTERFACE=CGI/1.1");
        const auto https = std::find_if(env.begin(), fixed_end, [](const std::string& e) { return e.rfind("HTTPS=", 0) == 0; });
        EXPECT_EQ(https == fixed_end ? std::string() : *https, c.https_sent);
    }
}

}  // namespace
}  // namespace korva::fcgi
