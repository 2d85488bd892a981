#include "plugins/fastcgi/params.h"

#include <gtest/gtest.h>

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
        {"DOCUMENT_ROOT", "/srv"},  // not one of the names passed on
    };
    auto lookup = [&](std::size_t index) -> std::optional<std::string_view> {
        auto it = vars.find(kEnvironmentNames[index]);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(BuildEnvironment(lookup, 12),
              (Strings{"HTTP_HOST=alpha", "REQUEST_METHOD=POST", "QUERY_STRING=a=1",
                       "PATH_TRANSLATED=", "CONTENT_LENGTH=12", "CONTENT_TYPE=text/plain",
                       "QUERY_STRING=a=1", "SCRIPT_NAME=/x.php", "SERVER_PORT=80"}));

    // After a rewrite the application sees the URI the client sent, and
    // where the host found the script's path info.
    vars = {{"REQUEST_URI", "/index.php?p=7"}, {"UNENCODED_URL", "/blog/7?x=1"}, {"PATH_INFO", "/slug/"},
            {"REDIRECT_URL", "/blog/7"}, {"REDIRECT_STATUS", "200"}};
    EXPECT_EQ(BuildEnvironment(lookup, 0),
              (Strings{"CONTENT_LENGTH=0", "REQUEST_URI=/blog/7?x=1", "PATH_INFO=/slug/", "REDIRECT_URL=/blog/7",
                       "REDIRECT_STATUS=200"}));

    // Long values pass whole: nothing is cut to a fixed buffer.
    vars = {{"QUERY_STRING", std::string(5000, 'q')}};
    Strings env = BuildEnvironment(lookup, 0);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].size(), 13u + 5000);
    EXPECT_EQ(env[1], "CONTENT_LENGTH=0");
}

}  // namespace
}  // namespace korva::fcgi
