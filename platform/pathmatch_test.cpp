#include "platform/pathmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using korva::platform::PathMatchSpec;

TEST(PathMatchTest, MatchesLikeTheShell) {
    struct Case {
        const char* name;
        const char* patterns;
        bool want;
    } cases[] = {
        {"/a/index.php", "*.php", true},
        {"/a/INDEX.PHP", "*.php", true},
        {"/a/index.php.bak", "*.php", false},
        {"/cgi/run", "/cgi/*", true},
        {"/cgi", "/cgi/*", false},
        {"/CGI/x/y", "/cgi/*", true},
        {"a.php", "a.ph?", true},
        {"a.ph", "a.ph?", false},
        {"a.phpp", "a.ph?", false},
        {"x", "*", true},
        {"", "*", true},
        {"", "?", false},
        {"noext", "*.*", true},                 // the whole patterns "*.*" is special
        {"noext", "*.php;*.*", false},          // ...only as the whole patterns
        {"a.asp", "*.php;*.asp", true},
        {"a.asp", "*.php; *.asp", true},        // blanks before a pattern skipped
        {"a.asp", "*.php;*.asp ", false},       // blanks after it are part of it
        {"a.php", "", false},
        {"", "", false},
        {"", ";", true},                        // an empty pattern matches the empty name
        {"a", ";", false},
        {"a*b", "a\\*b", false},                // no escapes: '\\' is a plain byte
        {"中文.php", "??.php", true},            // '?' takes one character, not one byte
        {"中文.php", "???.php", false},
        {"Ä.php", "ä.php", false},              // case folds in ASCII only
        {"abcabcabx", "*abc*abx", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppj", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathMatchSpec(c.name, c.patterns), c.want) << c.name << " ~ " << c.patterns;
    }
}

TEST(PathMatchTest, HostilePatternsFinishQuickly) {
    // Exponential with naive recursion on '*': 2^30 paths here.
    const std::string name(4000, 'a');
    std::string patterns;
    for (int i = 0; i < 30; ++i) patterns += "*a";
    patterns += "*b";
    EXPECT_FALSE(PathMatchSpec(name, patterns));
    EXPECT_TRUE(PathMatchSpec(name + "b", patterns));
    EXPECT_FALSE(PathMatchSpec(name, std::string(3000, '*') + "b"));
}

}  // namespace
