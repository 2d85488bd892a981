#include "plugins/rewrite/rules.h"

#include "plugins/rewrite/pattern_cost.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// Expected entries name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korva::rewrite {
namespace {

using K = EntryKind;
using namespace std::string_literals;

// The parsed fields of one entry, for comparison.
struct E {
    EntryKind kind = K::kRule;
    std::string host = "alpha";
    std::string base;
    std::string subject;
    std::string target;
    std::vector<std::string> flags;
    bool positive = true;
    bool file = false;
    bool dir = false;
    bool compare = false;
    bool operator==(const E&) const = default;
};

void PrintTo(const E& e, std::ostream* os) {
    *os << "{kind " << static_cast<int>(e.kind) << " host '" << e.host << "' base '" << e.base
        << "' subject '" << e.subject << "' target '" << e.target << "' flags [";
    for (const auto& f : e.flags) *os << "'" << f << "' ";
    *os << "]" << (e.positive ? "" : " negated") << (e.file ? " -f" : "") << (e.dir ? " -d" : "")
        << (e.compare ? " compare" : "") << "}";
}

std::vector<E> Fields(const EntryList& entries) {
    std::vector<E> out;
    for (const auto& p : entries) {
        out.push_back(E{.kind = p->kind, .host = p->host, .base = p->base, .subject = p->subject,
                        .target = p->target, .flags = p->flags, .positive = p->positive,
                        .file = p->fileTest, .dir = p->dirTest, .compare = p->compareTest});
    }
    return out;
}

E On(std::string host = "alpha") { return E{.kind = K::kEngineOn, .host = host}; }
E Off(std::string host = "alpha") { return E{.kind = K::kEngineOff, .host = host}; }

std::string Line(unsigned long n, const std::string& what) {
    return "Rewrite rules error: line " + std::to_string(n) + ", " + what;
}
const std::string kExpectBegin = "expect BeginRewrite.";
const std::string kTwoParams = "command expect at least 2 parameters.";
const std::string kTooMany = "too many parameters.";

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<E> entries;
    std::vector<std::string> messages;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, EntriesAndMessages) {
    const ParseCase& c = GetParam();
    ParseResult r = ParseRules(c.text);
    EXPECT_EQ(Fields(r.entries), c.entries);
    EXPECT_EQ(r.messages, c.messages);
}

const ParseCase kParseCases[] = {
    {"EngineSwitches",
     "BeginRewrite alpha\r\nRewriteEngine  On\r\nRewriteEngine Yes\r\nRewriteEngine off\r\n"
     "RewriteEngine\r\nRewriteEngine ON\r\nEndRewrite\r\n",
     {On(), Off(), Off(), On()},
     {Line(5, kTwoParams)}},
    {"HostTextKeepsLeadingSpace",
     "BeginRewrite  alpha\r\nRewriteRule ^a$ /b\r\n",
     {E{.host = " alpha", .subject = "^a$", .target = "/b"}},
     {}},
    {"HostTextKeepsInnerTabsAndSpaces",
     "BeginRewrite a\tb  c\r\nRewriteEngine on\r\n",
     {On("a\tb  c")},
     {}},
    {"NestedBeginRewriteLeavesBlockOpen",
     "BeginRewrite alpha\r\nBeginRewrite beta\r\nRewriteRule ^a$ /b\r\nEndRewrite\r\n"
     "RewriteRule ^c$ /d\r\n",
     {E{.subject = "^a$", .target = "/b"}},
     {Line(2, kTwoParams), Line(5, kExpectBegin)}},
    {"FlagsSplitAtCommas",
     "BeginRewrite alpha\r\nRewriteRule ^a$ /b [NC,L]\r\nRewriteRule ^a$ /b [NC, L]\r\n"
     "RewriteRule ^a$ /b [,L,]\r\nRewriteRule ^a$ /b []\r\nRewriteRule ^a$ /b x\r\n"
     "RewriteRule ^a$ /b [R=301]\r\n",
     {E{.subject = "^a$", .target = "/b", .flags = {"NC", "L"}},
      E{.subject = "^a$", .target = "/b", .flags = {"", "L"}},
      E{.subject = "^a$", .target = "/b"},
      E{.subject = "^a$", .target = "/b"},
      E{.subject = "^a$", .target = "/b", .flags = {"R=301"}}},
     {Line(3, kTooMany)}},
    {"RewriteBaseScope",
     "BeginRewrite alpha\r\nRewriteRule ^a$ /a\r\nRewriteBase /blog/\r\nRewriteRule ^b$ b\r\n"
     "RewriteCond %{HTTP_X} y\r\nEndRewrite\r\nBeginRewrite alpha\r\nRewriteRule ^c$ c\r\n",
     {E{.subject = "^a$", .target = "/a"},
      E{.base = "/blog/", .subject = "^b$", .target = "b"},
      E{.kind = K::kCondition, .base = "/blog/", .subject = "%{HTTP_X}", .target = "y"},
      E{.subject = "^c$", .target = "c"}},
     {}},
    {"BlocksOfOneHostKeepFileOrder",
     "BeginRewrite alpha\r\nRewriteRule ^1$ /1\r\nEndRewrite\r\nBeginRewrite beta\r\n"
     "RewriteRule ^2$ /2\r\nEndRewrite\r\nBeginRewrite alpha\r\nRewriteRule ^3$ /3\r\n",
     {E{.subject = "^1$", .target = "/1"}, E{.host = "beta", .subject = "^2$", .target = "/2"},
      E{.subject = "^3$", .target = "/3"}},
     {}},
    {"WhitespaceOnlyLines",
     "   \r\n\t\r\nBeginRewrite alpha\r\n   \r\n \t \r\nRewriteEngine on\r\nEndRewrite\r\n  \r\n",
     {On()},
     {Line(1, kExpectBegin), Line(2, kExpectBegin), Line(8, kExpectBegin)}},
    {"Comments",
     "; comment\r\n  # comment\r\nBeginRewrite alpha\r\n;RewriteRule ^z$ /z\r\n"
     "RewriteRule ^a$ /b #x\r\nRewriteRule ^a$ /b # x\r\n",
     {E{.subject = "^a$", .target = "/b"}},
     {Line(6, kTooMany)}},
    // Linux editors write LF; such a file reads as its CR LF twin, line
    // numbers included.
    {"LfLineEnds",
     "BeginRewrite alpha\nRewriteEngine on\nRewriteRule ^a$ /b\nEndRewrite\nstray\n",
     {On(), E{.subject = "^a$", .target = "/b"}},
     {Line(5, kExpectBegin)}},
    {"MixedLineEnds",
     "; a comment\nBeginRewrite alpha\r\n\nRewriteRule ^a$ /b\r\nRewriteRule x\n",
     {E{.subject = "^a$", .target = "/b"}},
     {Line(5, kTwoParams)}},
    // %{NAME} that no variable answers: one message per line and name, at
    // load; patterns of rules are not expanded, so not looked at.
    {"UnknownVariablesReported",
     "BeginRewrite alpha\r\nRewriteCond %{REQUEST_FILENAME} !-f\r\n"
     "RewriteCond %{HTTP:Authorization}%{HTTP_X_Y} ^$\r\n"
     "RewriteCond %{REQEST_URI}%{REQEST_URI} ^/%{NOPE}\r\n"
     "RewriteRule ^/%{IN_PATTERN}$ /x?%{THE_REQUEST}%{REQUEST_SCHEME}%{\tTIME}\r\n",
     {E{.kind = K::kCondition, .subject = "%{REQUEST_FILENAME}", .target = "-f", .positive = false,
        .file = true},
      E{.kind = K::kCondition, .subject = "%{HTTP:Authorization}%{HTTP_X_Y}", .target = "^$"},
      E{.kind = K::kCondition, .subject = "%{REQEST_URI}%{REQEST_URI}", .target = "^/%{NOPE}"},
      E{.subject = "^/%{IN_PATTERN}$", .target = "/x?%{THE_REQUEST}%{REQUEST_SCHEME}%{\tTIME}"}},
     {Line(4, "%{REQEST_URI} names no server variable and stays as written."),
      Line(4, "%{NOPE} names no server variable and stays as written."),
      Line(5, "%{TIME} names no server variable and stays as written.")}},
    {"ConditionForms",
     "BeginRewrite alpha\r\nRewriteCond %{HTTP_HOST} !-f\r\nRewriteCond %{HTTP_A} -d\r\n"
     "RewriteCond %{HTTP_A} !^/admin [NC]\r\nRewriteCond %{HTTP_A} =abc\r\nRewriteCond %{HTTP_A} !<b\r\n"
     "RewriteCond %{HTTP_A} -F\r\nRewriteCond %{HTTP_A} !\r\nRewriteRule ^a$ !x\r\n",
     {E{.kind = K::kCondition, .subject = "%{HTTP_HOST}", .target = "-f", .positive = false,
        .file = true},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-d", .dir = true},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "^/admin", .flags = {"NC"},
        .positive = false},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "=abc", .compare = true},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "<b", .positive = false,
        .compare = true},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-F"},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "", .positive = false},
      E{.subject = "^a$", .target = "!x"}},
     {}},
    {"FaultsCarryLineNumbers",
     "\r\n; c\r\nstray\r\nBeginRewrite alpha\r\n\r\nRewriteRule\r\nRewriteRule ^a$\r\n"
     "RewriteBase /x/ y\r\nRewriteFoo a b\r\nRewriteRule a b c d e\r\nEndRewrite x\r\n"
     "RewriteRule\t^a$ /b\r\nRewriteBase /ok/\r\nRewriteRule ^a$ b\r\n",
     {E{.base = "/ok/", .subject = "^a$", .target = "b"}},
     {Line(3, kExpectBegin), Line(6, kTwoParams), Line(7, kTwoParams),
      Line(8, "invalid command \"RewriteBase\"."), Line(9, "invalid command \"RewriteFoo\"."),
      Line(10, kTooMany), Line(11, kTwoParams), Line(12, kTwoParams)}},
    {"BeginRewriteNeedsAHost",
     "BeginRewrite\r\nBeginRewrite \r\nbeginrewrite alpha\r\nBeginRewrite\talpha\r\n",
     {},
     {Line(1, kExpectBegin), Line(2, kExpectBegin), Line(3, kExpectBegin), Line(4, kExpectBegin)}},
    {"DirectivesAreCaseSensitive",
     "BeginRewrite alpha\r\nrewriterule ^a$ /b\r\nrewriteengine on\r\nendrewrite\r\n",
     {},
     {Line(2, "invalid command \"rewriterule\"."), Line(3, kTwoParams), Line(4, kTwoParams)}},
    {"TextEndsAtNul",
     "BeginRewrite alpha\r\nRewriteRule ^a$ /b\0\r\nRewriteRule ^c$ /d\r\n"s,
     {E{.subject = "^a$", .target = "/b"}},
     {}},
    {"LoneCrDoesNotEndALine",
     "BeginRewrite alpha\rRewriteRule ^a$ /b\r\nRewriteRule ^c$ /d\r\n",
     {E{.host = "alpha\rRewriteRule ^a$ /b", .subject = "^c$", .target = "/d"}},
     {}},
    {"SurroundingWhitespaceTrimmed",
     "  BeginRewrite alpha \t\r\n\t RewriteRule   ^a$   /b  \r\n EndRewrite \r\n",
     {E{.subject = "^a$", .target = "/b"}},
     {}},
    {"FileEndingInsideABlockKeepsEntries",
     "BeginRewrite alpha\r\nRewriteEngine on",
     {On()},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rules, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RulesBadInput, HugeAndBinaryLinesStayBounded) {
    // A 10 MB file: one giant host line, one giant pattern, binary bytes.
    std::string text = "BeginRewrite " + std::string(4 << 20, 'h') + "\r\n";
    text += "RewriteRule ^" + std::string(3 << 20, 'a') + "$ /x\r\n";
    for (int i = 0; i < 4096; ++i) text += static_cast<char>(1 + (i * 37) % 255);
    text += "\r\n" + std::string(2 << 20, ' ') + "\r\n";
    ParseResult r = ParseRules(text);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0]->host.size(), 4u << 20);
    EXPECT_EQ(r.entries[0]->subject.size(), (3u << 20) + 2);
}

// Compilation: which entries get a pattern, case folding, and the fault report.
TEST(RulesCompile, PatternsAndFaults) {
    ParseResult r = ParseRules(
        "BeginRewrite alpha\r\n"
        "RewriteCond %{A} !-f\r\n"          // 0: no pattern
        "RewriteCond %{A} =x\r\n"           // 1: no pattern
        "RewriteCond %{A} !^/ADM [NC]\r\n"  // 2: condition compiles its target
        "RewriteRule ^/ABC$ /b [NC,L]\r\n"  // 3
        "RewriteRule ^/ABC$ /b [nc]\r\n"    // 4: flags are case-sensitive
        "RewriteRule ( /b\r\n"              // 5: does not compile
        "RewriteCond x a{2,1}\r\n"          // 6
        "RewriteEngine on\r\n");            // 7
    std::vector<std::string> messages;
    CompileRules(r.entries, &messages);
    ASSERT_EQ(r.entries.size(), 8u);
    const auto& e = r.entries;
    EXPECT_FALSE(e[0]->compiled);
    EXPECT_FALSE(e[1]->compiled);
    EXPECT_TRUE(e[2]->compiled && e[2]->matchable());
    EXPECT_TRUE(e[2]->Match("/admin", 0, nullptr));
    EXPECT_TRUE(e[3]->Match("/abc", 0, nullptr));
    EXPECT_FALSE(e[4]->Match("/abc", 0, nullptr));
    EXPECT_TRUE(e[4]->Match("/ABC", 0, nullptr));
    EXPECT_TRUE(e[5]->compiled);
    EXPECT_FALSE(e[5]->matchable());
    EXPECT_FALSE(e[5]->Match("(", 0, nullptr));
    EXPECT_FALSE(e[6]->matchable());
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Rewrite rules error: compile error: 8(Unmatched ( or \\() pattern: ( host: alpha",
                  "Rewrite rules error: compile error: 10(Invalid content of \\{\\}) pattern: "
                  "a{2,1} host: alpha"}));
}

// Patterns whose compilation would take gigabytes or overflow the stack are
// refused as the compiler refuses when memory runs out; ordinary ones, even
// long ones, compile.
TEST(RulesCompile, CostlyPatternsAreRefused) {
    std::string alternation = "(";
    for (int i = 0; i < 1000; ++i) alternation += (i ? "|bot" : "bot") + std::to_string(i);
    alternation += ")";
    const struct {
        std::string pattern;
        bool compiles;
    } cases[] = {
        {"^/blog/([0-9]{4})/([0-9]{2})/(.*)$", true},
        {alternation, true},
        {"^" + std::string(60000, 'a') + "$", true},
        {"[a-z]{1000}", true},
        {std::string(100, '(') + "a" + std::string(100, ')'), true},
        {"^/(a|b|c)+/([^/]+)\\.html?$", true},
        {"a" + std::string(30, '+'), false},
        {"x(a?){5000}", false},
        {"(.*){2000}", false},
        {"(a{1000}){1000}", false},
        {"a{1000}{1000}{1000}", false},
        {std::string(100000, '(') + "a" + std::string(100000, ')'), false},
        {std::string(100000, '('), false},
        {std::string(70000, 'a'), false},
        {"(" + alternation + "){20}", false},
        {std::string(3000, 'a') + std::string(3000, '?'), false},
        {std::string(200, '(') + "a" + std::string(200, ')'), false},
        {"^/" + std::string(60, '*') + "/(.*)$", false},
        {"^((a?)*){20}$", false},
        {"(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)"
         "(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)(^|$|x?)",
         false},
        {"(|)(\\1\\1)*", false},
        // Back-references only where nothing repeats before them.
        {"^/(en|de)/\\1/(.*)$", true},
        {"^/([a-z])\\1", true},
        {"^/slow/(.*)(.*)\\2\\1x$", false},
        {"^/slow/(.*)(a)\\2x$", false},
        {"(a|/)\\1x", false},
        {"^/a|(b)\\1", false},
        {"^/(a?)\\1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 60));
        RewriteEntry entry;
        std::string error;
        const int rc = entry.Compile(c.pattern, false, &error);
        EXPECT_EQ(rc == 0, c.compiles) << error;
        EXPECT_EQ(entry.matchable(), c.compiles);
        if (!c.compiles) {
            EXPECT_EQ(rc, REG_ESPACE);
            EXPECT_EQ(error, "Memory exhausted");
        }
    }
}

// A rule set stops compiling once its patterns would take more than its
// budget; each pattern takes its estimated share.
TEST(RulesCompile, RuleSetBudget) {
    const std::string pattern = "^/(a|b)/[0-9]{1,4}$";
    const uint64_t share = EstimatedBytes(EstimatePatternCost(pattern));
    std::string error;
    uint64_t budget = share - 1;
    RewriteEntry refused;
    EXPECT_EQ(refused.Compile(pattern, false, &error, &budget), REG_ESPACE);
    EXPECT_EQ(budget, share - 1);
    budget = share;
    RewriteEntry fits;
    EXPECT_EQ(fits.Compile(pattern, false, &error, &budget), 0);
    EXPECT_EQ(budget, 0u);
}

// Ordinary rules are never refused for their number: a thousand bounded
// repetitions all compile within the rule set's budget, and match.
TEST(RulesCompile, AThousandBoundedRepetitionsLoad) {
    std::string file = "BeginRewrite alpha\n";
    for (int n = 0; n < 1000; ++n)
        file += "RewriteRule ^/p" + std::to_string(n) + "/[a-z]{1,255}\\.html$ /" + std::to_string(n) + "\n";
    ParseResult r = ParseRules(file);
    CompileRules(r.entries, &r.messages);
    EXPECT_EQ(r.messages, std::vector<std::string>{});
    ASSERT_EQ(r.entries.size(), 1000u);
    for (int n : {0, 499, 999}) {
        const RewriteEntry& entry = *r.entries[static_cast<size_t>(n)];
        ASSERT_TRUE(entry.matchable()) << n;
        const std::string uri = "/p" + std::to_string(n) + "/" + std::string(255, 'k') + ".html";
        EXPECT_TRUE(entry.Match(uri.c_str(), 0, nullptr)) << n;
        EXPECT_FALSE(entry.Match(("/p" + std::to_string(n) + "/" + std::string(256, 'k') + ".html").c_str(), 0, nullptr));
    }
}

// A back-reference that could make one request take seconds is refused at
// load, with its line; the rule never matches.
TEST(RulesCompile, UnboundedBackReferenceRefusedWithItsLine) {
    ParseResult r = ParseRules("BeginRewrite alpha\n\nRewriteRule ^/slow/(.*)(.*)\\2\\1x$ /x\n");
    CompileRules(r.entries, &r.messages);
    EXPECT_EQ(r.messages, std::vector<std::string>{
                              "Rewrite rules error: line 3, pattern ^/slow/(.*)(.*)\\2\\1x$ refused: a "
                              "back-reference after a repetition, or in a pattern without '^', can take seconds "
                              "to match."});
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_TRUE(r.entries[0]->compiled);
    EXPECT_FALSE(r.entries[0]->matchable());
}

TEST(RulesCompile, GroupsAreRecorded) {
    ParseResult r = ParseRules("BeginRewrite alpha\r\nRewriteRule ^/item/([0-9]+)(x)?$ /b\r\n");
    CompileRules(r.entries, nullptr);
    regmatch_t m[9];
    ASSERT_TRUE(r.entries[0]->Match("/item/42", 9, m));
    EXPECT_EQ(m[1].rm_so, 6);
    EXPECT_EQ(m[1].rm_eo, 8);
    EXPECT_EQ(m[2].rm_so, -1);
}

TEST(RulesSplit, DelimiterRules) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(Split("", ","), V{});
    EXPECT_EQ(Split(",", ","), V{""});
    EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b"}));
    EXPECT_EQ(Split("a\r\n\r\nb\rc", "\r\n"), (V{"a", "", "b\rc"}));
}

}  // namespace
}  // namespace korva::rewrite
