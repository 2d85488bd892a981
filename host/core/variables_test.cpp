/*
 * Checks the request variables built from a RequestInfo, the filter that keeps some header names
 * out, the percent-decoding of paths and the traversal check. Each TEST builds its own inputs, and
 * Find returns null for a name that was never set.
 */
#include "host/core/variables.h"

#include <gtest/gtest.h>

namespace korva::host {
namespace {

TEST(BuildVariables, HeadersAndStandardNames) {
    Listener listener;
    listener.address = "0.0.0.0";
    listener.port = "8080";
    RequestInfo info;
    info.method = "POST";
    info.path = "/a%20b/c.php";
    info.query = "x=1";
    // "Accept" and "accept" map to the same HTTP_ACCEPT, so the second value is joined after ", ".
    // ALL_HTTP keeps the order in which each name was first seen.
    info.headers = {{"Host", "Example.test:8080"},
                    {"X-Forwarded-For", "10.0.0.7"},
                    {"Accept", "a"},
                    {"accept", "b"},
                    {"Content-Type", "text/plain"}};
    info.listener = &listener;
    // local_addr is given, so SERVER_ADDR takes it. local_port is empty, so SERVER_PORT falls back
    // to the listener's "8080".
    info.local_addr = "127.0.0.1";
    info.document_root = "/srv/www";
    info.instance_id = 2;
    info.content_length = 12;
    Variables v = BuildVariables(info, "Korva/1.0");

    EXPECT_EQ("10.0.0.7", *v.Find("HTTP_X_FORWARDED_FOR"));
    EXPECT_EQ("a, b", *v.Find("HTTP_ACCEPT")) << "repeated headers are joined";
    EXPECT_EQ("HTTP_HOST:Example.test:8080\r\nHTTP_X_FORWARDED_FOR:10.0.0.7\r\n"
              "HTTP_ACCEPT:a, b\r\nHTTP_CONTENT_TYPE:text/plain\r\n",
              *v.Find("ALL_HTTP"));
    EXPECT_EQ("/a%20b/c.php?x=1", *v.Find("REQUEST_URI"));
    EXPECT_EQ("/a%20b/c.php?x=1", *v.Find("UNENCODED_URL"));
    EXPECT_EQ("/a b/c.php", *v.Find("URL"));
    EXPECT_EQ("/a b/c.php", *v.Find("SCRIPT_NAME"));
    // physical_path is empty, so the path becomes document_root plus the decoded request path.
    EXPECT_EQ("/srv/www/a b/c.php", *v.Find("PATH_TRANSLATED"));
    // "Example.test:8080" is cut at its last ':' to give the name.
    EXPECT_EQ("Example.test", *v.Find("SERVER_NAME"));
    EXPECT_EQ("127.0.0.1", *v.Find("SERVER_ADDR"));
    EXPECT_EQ("8080", *v.Find("SERVER_PORT"));
    EXPECT_EQ("12", *v.Find("CONTENT_LENGTH"));
    EXPECT_EQ("text/plain", *v.Find("CONTENT_TYPE"));
    EXPECT_EQ("2", *v.Find("INSTANCE_ID"));
    EXPECT_EQ("off", *v.Find("HTTPS"));
    EXPECT_EQ("x=1", *v.Find("QUERY_STRING"));
}

TEST(BuildVariables, NoHeaderPosesAsAnother) {
    RequestInfo info;
    // The first three would each fold into HTTP_X_REMOTE_USER through '!', '_' or non-ASCII bytes,
    // so all are refused. "Proxy" is dropped in any letter case.
    info.headers = {{"X-Remote-User!", "a"}, {"X_Remote_User", "b"}, {"X-Remote-User\xc3\xa9", "c"},
                    {"Proxy", "http://evil.test"}, {"pRoXy", "http://evil.test"}, {"X-Real", "d"}};
    Variables v = BuildVariables(info, "Korva/1.0");
    EXPECT_EQ(nullptr, v.Find("HTTP_X_REMOTE_USER"));
    EXPECT_EQ(nullptr, v.Find("HTTP_PROXY"));
    EXPECT_EQ("d", *v.Find("HTTP_X_REAL"));
    EXPECT_EQ("HTTP_X_REAL:d\r\n", *v.Find("ALL_HTTP"));
}

// "/bad%4" fails because fewer than two characters follow '%'. "/%2e%2e/x" decodes without
// complaint, because judging traversal is left to PathStaysInside.
TEST(DecodePath, RefusesWhatCannotBeAFileName) {
    struct Case {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"/plain", "/plain"},  {"/a%2Fb", "/a/b"},   {"/%41%62", "/Ab"},
        {"/bad%", nullptr},    {"/bad%4", nullptr},  {"/bad%zz", nullptr},
        {"/nul%00x", nullptr}, {"/%2e%2e/x", "/../x"},
    };
    for (const auto& c : cases) {
        auto got = DecodePath(c.in);
        if (!c.out) {
            EXPECT_FALSE(got.has_value()) << c.in;
        } else {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(c.out, *got);
        }
    }
}

TEST(PathStaysInside, Traversal) {
    // Depth runs 1, 2, 1, 2 and never goes below zero.
    EXPECT_TRUE(PathStaysInside("/a/b/../c"));
    EXPECT_TRUE(PathStaysInside("/a/./b/"));
    EXPECT_TRUE(PathStaysInside("/"));
    EXPECT_FALSE(PathStaysInside("/.."));
    EXPECT_FALSE(PathStaysInside("/a/../../etc/passwd"));
    // The empty segment counts for nothing, so depth runs 1, 0, -1 and the check fails.
    EXPECT_FALSE(PathStaysInside("/a//../.."));
}

}  // namespace
}  // namespace korva::host
