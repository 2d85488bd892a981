/*
 * Tests the rewrite rule loader end to end: ParseRules turning rule text into entries and
 * messages, CompileRules and RewriteEntry::Compile refusing costly patterns or patterns past a
 * budget, TranslatePattern rewriting Perl syntax into POSIX, rule flags read by Apache's names,
 * and Split. Parse behaviour is table-driven: each ParseCase holds a text, the expected entries
 * reduced to their text fields by Fields, and the expected messages, and ParseTest compares both
 * lists. The compile tests parse first and compile second, then check compiled, matchable(), Match
 * and the messages. Every test builds its own input, so no state is shared and no order between
 * tests matters.
 */
#include "plugins/rewrite/rules.h"

#include "plugins/rewrite/pattern_cost.h"
#include "plugins/rewrite/pattern_syntax.h"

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
    // The defaults match the commonest expectation, a rule in the "alpha" block, so a case spells
    // out only what differs; designated initializers must name the fields in this declaration
    // order.
    EntryKind kind = K::kRule;
    std::string host = "alpha";
    std::string base;
    std::string subject;
    std::string target;
    std::vector<std::string> flags;
    bool positive = true;
    CondTest test = CondTest::kPattern;
    // The defaulted comparison checks every field, so EXPECT_EQ on two vectors of E fails on any
    // difference, including test or positive.
    bool operator==(const E&) const = default;
};

// Found by gtest through argument-dependent lookup, so a failing comparison prints readable fields
// instead of raw bytes; kind and test print as their integer values.
void PrintTo(const E& e, std::ostream* os) {
    *os << "{kind " << static_cast<int>(e.kind) << " host '" << e.host << "' base '" << e.base
        << "' subject '" << e.subject << "' target '" << e.target << "' flags [";
    for (const auto& f : e.flags) *os << "'" << f << "' ";
    *os << "]" << (e.positive ? "" : " negated") << " test " << static_cast<int>(e.test) << "}";
}

// Keeps only the text-level fields; line, conditions, the read RuleFlags, group, slots and the
// compiled patterns are left out, so parse cases never depend on compilation.
std::vector<E> Fields(const EntryList& entries) {
    std::vector<E> out;
    for (const auto& p : entries) {
        // Copies each field out of the owned entry; the EntryList itself stays untouched.
        out.push_back(E{.kind = p->kind, .host = p->host, .base = p->base, .subject = p->subject,
                        .target = p->target, .flags = p->flags, .positive = p->positive, .test = p->test});
    }
    return out;
}

// Engine switch entries carry only kind and host; the host defaults to the block name most cases
// use.
E On(std::string host = "alpha") { return E{.kind = K::kEngineOn, .host = host}; }
E Off(std::string host = "alpha") { return E{.kind = K::kEngineOff, .host = host}; }

std::string Line(unsigned long n, const std::string& what) {
    return "Rewrite rules error: line " + std::to_string(n) + ", " + what;
}
// Message tails that several cases expect, kept in one place so that a wording change touches one
// line.
const std::string kExpectBegin = "expect BeginRewrite.";
const std::string kTwoParams = "command expect at least 2 parameters.";
const std::string kTooMany = "too many parameters.";

// name becomes the gtest parameter name through the lambda at the instantiation, so it must stay
// unique and made of letters, digits or underscores.
struct ParseCase {
    const char* name;
    std::string text;
    std::vector<E> entries;
    std::vector<std::string> messages;
};

// Prints only the case name, so a failure report names the case instead of dumping its whole text.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Parsing alone: nothing is compiled here, so a pattern that would not compile still appears among
// the entries.
TEST_P(ParseTest, EntriesAndMessages) {
    const ParseCase& c = GetParam();
    // ParseRules never fails, so every case, however faulty its text, ends in the two comparisons
    // below.
    ParseResult r = ParseRules(c.text);
    EXPECT_EQ(Fields(r.entries), c.entries);
    EXPECT_EQ(r.messages, c.messages);
}

const ParseCase kParseCases[] = {
    {"EngineSwitches",
     "BeginRewrite alpha\r\nRewriteEngine  On\r\nRewriteEngine Yes\r\nRewriteEngine off\r\n"
     "RewriteEngine\r\nRewriteEngine ON\r\nEndRewrite\r\n",
     {On(), Off(), Off(), On()},
     {Line(3, "RewriteEngine takes on or off; Yes is taken as off."), Line(5, kTwoParams)}},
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
     {Line(2, "invalid command \"BeginRewrite\"."), Line(5, kExpectBegin)}},
    // Flags are a bracketed list; Apache refuses anything else, so the line
    // is reported and left out.
    {"FlagsSplitAtCommas",
     "BeginRewrite alpha\r\nRewriteRule ^a$ /b [NC,L]\r\nRewriteRule ^a$ /b [NC, L]\r\n"
     "RewriteRule ^a$ /b [,L,]\r\nRewriteRule ^a$ /b []\r\nRewriteRule ^a$ /b x\r\n"
     "RewriteRule ^a$ /b [R=301]\r\n",
     {E{.subject = "^a$", .target = "/b", .flags = {"NC", "L"}},
      E{.subject = "^a$", .target = "/b", .flags = {"L"}},
      E{.subject = "^a$", .target = "/b"},
      E{.subject = "^a$", .target = "/b", .flags = {"R=301"}}},
     {Line(3, kTooMany), Line(6, "flags x are not written as [flag,...]; the line is ignored.")}},
    {"RewriteBaseScope",
     "BeginRewrite alpha\r\nRewriteRule ^a$ /a\r\nRewriteBase /blog/\r\nRewriteRule ^b$ b\r\n"
     "RewriteCond %{HTTP_X} y\r\nEndRewrite\r\nBeginRewrite alpha\r\nRewriteRule ^c$ c\r\n",
     {E{.subject = "^a$", .target = "/a"},
      E{.base = "/blog/", .subject = "^b$", .target = "b"},
      E{.kind = K::kCondition, .base = "/blog/", .subject = "%{HTTP_X}", .target = "y"},
      E{.subject = "^c$", .target = "c"}},
     {Line(5, "RewriteCond without a RewriteRule after it in its block is ignored.")}},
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
     {},
     {Line(5, "flags #x are not written as [flag,...]; the line is ignored."), Line(6, kTooMany)}},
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
     "RewriteCond %{HTTP:Authorization}%{HTTP_X_Y}%{ENV:APP} ^$\r\n"
     "RewriteCond %{REQEST_URI}%{REQEST_URI} ^/%{NOPE}\r\n"
     "RewriteRule ^/%{IN_PATTERN}$ \"/x?%{THE_REQUEST}%{REQUEST_SCHEME}%{ TIME}\" [E=A:%{NADA}]\r\n",
     {E{.kind = K::kCondition, .subject = "%{REQUEST_FILENAME}", .target = "-f", .positive = false,
        .test = CondTest::kFile},
      E{.kind = K::kCondition, .subject = "%{HTTP:Authorization}%{HTTP_X_Y}%{ENV:APP}", .target = "^$"},
      E{.kind = K::kCondition, .subject = "%{REQEST_URI}%{REQEST_URI}", .target = "^/%{NOPE}"},
      E{.subject = "^/%{IN_PATTERN}$", .target = "/x?%{THE_REQUEST}%{REQUEST_SCHEME}%{ TIME}",
        .flags = {"E=A:%{NADA}"}}},
     {Line(4, "%{REQEST_URI} names no server variable and stays as written."),
      Line(5, "%{TIME} names no server variable and stays as written."),
      Line(5, "%{NADA} names no server variable and stays as written.")}},
    // Apache's CondPattern forms; the operator of a comparison is taken off.
    {"ConditionForms",
     "BeginRewrite alpha\r\nRewriteCond %{HTTP_HOST} !-f\r\nRewriteCond %{HTTP_A} -d\r\n"
     "RewriteCond %{HTTP_A} !^/admin [NC]\r\nRewriteCond %{HTTP_A} =abc\r\nRewriteCond %{HTTP_A} !<b\r\n"
     "RewriteCond %{HTTP_A} -s\r\nRewriteCond %{HTTP_A} -l\r\nRewriteCond %{HTTP_A} -x\r\n"
     "RewriteCond %{HTTP_A} >=m\r\nRewriteCond %{HTTP_A} =\"\"\r\nRewriteCond %{HTTP_A} -lt10\r\n"
     "RewriteCond %{HTTP_A} -ne3\r\nRewriteCond %{HTTP_A} =\r\nRewriteCond %{HTTP_A} -lt\r\n"
     "RewriteCond %{HTTP_A} !\r\nRewriteRule !^a$ !x\r\n",
     {E{.kind = K::kCondition, .subject = "%{HTTP_HOST}", .target = "-f", .positive = false,
        .test = CondTest::kFile},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-d", .test = CondTest::kDirectory},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "^/admin", .flags = {"NC"}, .positive = false},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "abc", .test = CondTest::kEqual},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "b", .positive = false, .test = CondTest::kLess},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-s", .test = CondTest::kNonEmptyFile},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-l", .test = CondTest::kLink},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-x", .test = CondTest::kExecutable},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "m", .test = CondTest::kGreaterEqual},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "", .test = CondTest::kEqual},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "10", .test = CondTest::kIntLess},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "3", .positive = false, .test = CondTest::kIntEqual},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "="},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-lt"},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "", .positive = false},
      E{.subject = "^a$", .target = "!x", .positive = false}},
     {}},
    // Words as Apache reads them: blanks and tabs part them, quotes hold
    // blanks, a backslash keeps the blank after it.
    {"QuotedWordsAndEscapedBlanks",
     "BeginRewrite alpha\r\nRewriteCond\t%{HTTP_USER_AGENT}\t\"^Mozilla 5\" [NC]\r\n"
     "RewriteRule ^/a\\ b$ '/c d'\r\n",
     {E{.kind = K::kCondition, .subject = "%{HTTP_USER_AGENT}", .target = "^Mozilla 5", .flags = {"NC"}},
      E{.subject = "^/a\\ b$", .target = "/c d"}},
     {}},
    // What the module cannot do is said, with the line; a rule it cannot
    // follow is left out with its conditions, a condition it cannot test
    // never holds.
    {"UnsupportedSyntaxIsReported",
     "BeginRewrite alpha\r\n<IfModule mod_rewrite.c>\r\nRewriteMap lc int:tolower\r\n"
     "RewriteOptions Inherit\r\nRewriteCond %{HTTP_A} x\r\nRewriteRule ^/p(.*) http://backend/$1 [P]\r\n"
     "RewriteRule ^/n /m [N]\r\nRewriteRule ^/m ${lc:$1}\r\nRewriteRule ^/c /d [CO=a:b:c,XYZ,R=200]\r\n"
     "RewriteCond %{HTTP_A} -U\r\nRewriteCond expr \"true\"\r\nRewriteCond %{HTTP_A} x [OR,Q]\r\n"
     "RewriteRule ^/e /f [T=text/plain,PT,NS,DPI]\r\nRewriteCond %{HTTP_A} -X\r\n</IfModule>\r\n",
     {E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "x"},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-U", .test = CondTest::kNever},
      E{.kind = K::kCondition, .subject = "expr", .target = "true", .test = CondTest::kNever},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "x", .flags = {"OR", "Q"}},
      E{.subject = "^/e", .target = "/f", .flags = {"T=text/plain", "PT", "NS", "DPI"}},
      E{.kind = K::kCondition, .subject = "%{HTTP_A}", .target = "-X", .test = CondTest::kNever}},
     {Line(3, "RewriteMap is not supported; the line is ignored."),
      Line(4, "RewriteOptions is not supported; the line is ignored."),
      Line(6, "flag [P] is not supported; the rule is dropped."),
      Line(7, "flag [N] is not supported; the rule is dropped."),
      Line(8, "map lookups ${...} are not supported; the rule is dropped."),
      Line(9, "flag [CO=a:b:c] is not supported and is ignored."),
      Line(9, "flag [XYZ] is unknown and is ignored."),
      Line(9, "flag [R=200] names no redirect or error status; the rule is dropped."),
      Line(10, "RewriteCond test -U is not supported; the condition never holds."),
      Line(11, "RewriteCond expr is not supported; the condition never holds."),
      Line(12, "flag [Q] is unknown and is ignored."),
      Line(13, "flag [T=text/plain] is not supported and is ignored."),
      Line(12, "[OR] on a rule's last condition: when that condition fails, the rule applies all the same (as "
               "in Apache)."),
      Line(14, "RewriteCond test -X is not supported; the condition never holds."),
      Line(14, "RewriteCond without a RewriteRule after it in its block is ignored.")}},
    {"FaultsCarryLineNumbers",
     "\r\n; c\r\nstray\r\nBeginRewrite alpha\r\n\r\nRewriteRule\r\nRewriteRule ^a$\r\n"
     "RewriteBase /x/ y\r\nRewriteFoo a b\r\nRewriteRule a b c d e\r\nEndRewrite x\r\n"
     "RewriteRule\t^a$ /b\r\nRewriteBase ok/\r\nRewriteBase /ok/\r\nRewriteRule ^a$ b\r\n",
     {E{.subject = "^a$", .target = "/b"}, E{.base = "/ok/", .subject = "^a$", .target = "b"}},
     {Line(3, kExpectBegin), Line(6, kTwoParams), Line(7, kTwoParams), Line(8, kTooMany),
      Line(9, "invalid command \"RewriteFoo\"."), Line(10, kTooMany), Line(11, "invalid command \"EndRewrite\"."),
      Line(13, "RewriteBase ok/ does not start with '/'; the line is ignored.")}},
    // A faulty condition is kept as one that never holds, so that its rule
    // applies no more widely than written.
    {"FaultyConditionNeverHolds",
     "BeginRewrite alpha\r\nRewriteCond %{HTTP_A}\r\nRewriteCond a b c\r\nRewriteRule ^a$ /b\r\n",
     {E{.kind = K::kCondition, .test = CondTest::kNever},
      E{.kind = K::kCondition, .subject = "a", .target = "b", .test = CondTest::kNever},
      E{.subject = "^a$", .target = "/b"}},
     {Line(2, kTwoParams), Line(3, "flags c are not written as [flag,...]; the line is ignored.")}},
    {"BeginRewriteNeedsAHost",
     "BeginRewrite\r\nBeginRewrite \r\nbeginrewrite alpha\r\nBeginRewrite\talpha\r\n",
     {},
     {Line(1, kExpectBegin), Line(2, kExpectBegin), Line(3, kExpectBegin), Line(4, kExpectBegin)}},
    // Apache's directive names take any case; the block lines are the module's own.
    {"DirectiveNamesIgnoreCase",
     "BeginRewrite alpha\r\nrewriterule ^a$ /b\r\nrewriteengine on\r\nendrewrite\r\n",
     {E{.subject = "^a$", .target = "/b"}, On()},
     {Line(4, "invalid command \"endrewrite\".")}},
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

// The third argument names each instance after its case, so a failing parse case is reported as
// Rules/ParseTest.EntriesAndMessages/<name>.
INSTANTIATE_TEST_SUITE_P(Rules, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks that multi-megabyte lines are kept whole and that the loader survives binary bytes; only
// the surviving entry and its sizes are asserted, not the messages.
TEST(RulesBadInput, HugeAndBinaryLinesStayBounded) {
    // A 10 MB file: one giant host line, one giant pattern, binary bytes.
    std::string text = "BeginRewrite " + std::string(4 << 20, 'h') + "\r\n";
    text += "RewriteRule ^" + std::string(3 << 20, 'a') + "$ /x\r\n";
    // 1 + (i * 37) % 255 lies between 1 and 255, so no byte is NUL and the text does not end
    // early.
    for (int i = 0; i < 4096; ++i) text += static_cast<char>(1 + (i * 37) % 255);
    text += "\r\n" + std::string(2 << 20, ' ') + "\r\n";
    ParseResult r = ParseRules(text);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0]->host.size(), 4u << 20);
    // The subject is the 3 MB of letters plus the '^' and '$' around them, hence the two extra
    // bytes.
    EXPECT_EQ(r.entries[0]->subject.size(), (3u << 20) + 2);
}

// Compilation: which entries get a pattern, case folding, and the fault report.
TEST(RulesCompile, PatternsAndFaults) {
    // The index comments below name each entry's position in r.entries, which the checks use
    // directly.
    ParseResult r = ParseRules(
        "BeginRewrite alpha\r\n"
        "RewriteCond %{A} !-f\r\n"          // 0: no pattern
        "RewriteCond %{A} =x\r\n"           // 1: no pattern
        "RewriteCond %{A} !^/ADM [NC]\r\n"  // 2: condition compiles its target
        "RewriteRule ^/ABC$ /b [NC,L]\r\n"  // 3
        "RewriteRule ^/ABC$ /b [nocase]\r\n"  // 4: flags as Apache names them, in any case
        "RewriteRule ( /b\r\n"              // 5: does not compile
        "RewriteCond x a{2,1}\r\n"          // 6
        "RewriteEngine on\r\n");            // 7
    std::vector<std::string> messages;
    // Compiles in list order and appends one message per failing pattern to the local vector.
    CompileRules(r.entries, &messages);
    ASSERT_EQ(r.entries.size(), 8u);
    const auto& e = r.entries;
    // A file test and a comparison need no regular expression, so no compilation is attempted and
    // compiled stays false.
    EXPECT_FALSE(e[0]->compiled);
    EXPECT_FALSE(e[1]->compiled);
    // The [NC] flag of the condition makes "^/ADM" match the lower-case "/admin".
    EXPECT_TRUE(e[2]->compiled && e[2]->matchable());
    EXPECT_TRUE(e[2]->Match("/admin", 0, nullptr));
    EXPECT_TRUE(e[3]->Match("/abc", 0, nullptr));
    // "nocase" is the long name of NC, so rule 4 folds case just as rule 3 does.
    EXPECT_TRUE(e[4]->Match("/abc", 0, nullptr));
    // compiled only records that an attempt was made; a failed attempt leaves the entry compiled
    // but unusable.
    EXPECT_TRUE(e[5]->compiled);
    EXPECT_FALSE(e[5]->matchable());
    // An unusable pattern never matches, not even the text it was written as.
    EXPECT_FALSE(e[5]->Match("(", 0, nullptr));
    EXPECT_FALSE(e[6]->matchable());
    // Compile errors name the regerror code and text, the pattern and the block host, but no line,
    // unlike the parse messages.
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
    // A thousand branches, bot0 to bot999, is long but cheap and must compile; the same group
    // repeated {20} times is refused.
    std::string alternation = "(";
    for (int i = 0; i < 1000; ++i) alternation += (i ? "|bot" : "bot") + std::to_string(i);
    alternation += ")";
    // Each case pairs a pattern with whether it is expected to compile when no rule set budget
    // applies.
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
    // Every case compiles into a fresh entry without a budget, so only the cost limit decides.
    for (const auto& c : cases) {
        // Patterns can be 100000 bytes long, so the trace shows only their first 60.
        SCOPED_TRACE(c.pattern.substr(0, 60));
        RewriteEntry entry;
        std::string error;
        // icase is false throughout; case folding plays no part in the cost verdict.
        const int rc = entry.Compile(c.pattern, false, &error);
        EXPECT_EQ(rc == 0, c.compiles) << error;
        EXPECT_EQ(entry.matchable(), c.compiles);
        // A refusal must look exactly like the compiler running out of memory: REG_ESPACE and
        // glibc's text for it.
        if (!c.compiles) {
            EXPECT_EQ(rc, REG_ESPACE);
            EXPECT_EQ(error, "Memory exhausted");
        }
    }
}

// A rule set stops compiling once its patterns would take more than its
// budget; each pattern takes its estimated share.
TEST(RulesCompile, RuleSetBudget) {
    // The share comes from the same estimator Compile consults, so the two budgets below sit
    // exactly at and one under the cost.
    const std::string pattern = "^/(a|b)/[0-9]{1,4}$";
    const uint64_t share = EstimatedBytes(EstimatePatternCost(pattern));
    std::string error;
    uint64_t budget = share - 1;
    RewriteEntry refused;
    // One byte short is refused with REG_ESPACE, the code of a pattern too costly on its own.
    EXPECT_EQ(refused.Compile(pattern, false, &error, &budget), REG_ESPACE);
    // A refused pattern leaves the budget as it was, so later patterns still have it all.
    EXPECT_EQ(budget, share - 1);
    budget = share;
    RewriteEntry fits;
    EXPECT_EQ(fits.Compile(pattern, false, &error, &budget), 0);
    // A pattern that fits exactly is accepted and its share is taken off, leaving 0.
    EXPECT_EQ(budget, 0u);
}

// Ordinary rules are never refused for their number: a thousand bounded
// repetitions all compile within the rule set's budget, and match.
TEST(RulesCompile, AThousandBoundedRepetitionsLoad) {
    // Each rule has its own bounded repetition {1,255}; a thousand of them must all fit in the
    // rule set budget CompileRules uses.
    std::string file = "BeginRewrite alpha\n";
    for (int n = 0; n < 1000; ++n)
        file += "RewriteRule ^/p" + std::to_string(n) + "/[a-z]{1,255}\\.html$ /" + std::to_string(n) + "\n";
    ParseResult r = ParseRules(file);
    // Messages go to r.messages, so parse and compile faults would land in one list; none are
    // expected.
    CompileRules(r.entries, &r.messages);
    EXPECT_EQ(r.messages, std::vector<std::string>{});
    ASSERT_EQ(r.entries.size(), 1000u);
    // The first, a middle and the last rule are checked, so a budget that ran out partway would
    // show.
    for (int n : {0, 499, 999}) {
        const RewriteEntry& entry = *r.entries[static_cast<size_t>(n)];
        ASSERT_TRUE(entry.matchable()) << n;
        const std::string uri = "/p" + std::to_string(n) + "/" + std::string(255, 'k') + ".html";
        EXPECT_TRUE(entry.Match(uri.c_str(), 0, nullptr)) << n;
        // 256 letters is one more than {1,255} allows, so this must not match: the repetition
        // bound is kept exactly.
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
    // The refused pattern still counts as compiled, since an attempt was made, but it is not
    // matchable.
    EXPECT_TRUE(r.entries[0]->compiled);
    EXPECT_FALSE(r.entries[0]->matchable());
}

TEST(RulesCompile, GroupsAreRecorded) {
    // Plain POSIX syntax, so group n of the pattern is sub-match slot n.
    ParseResult r = ParseRules("BeginRewrite alpha\r\nRewriteRule ^/item/([0-9]+)(x)?$ /b\r\n");
    // A null message list is accepted when no report is wanted.
    CompileRules(r.entries, nullptr);
    regmatch_t m[9];
    ASSERT_TRUE(r.entries[0]->Match("/item/42", 9, m));
    // "/item/" takes 6 bytes, so group 1 is "42" at offsets 6 to 8.
    EXPECT_EQ(m[1].rm_so, 6);
    EXPECT_EQ(m[1].rm_eo, 8);
    // The optional group (x) took no part in the match, so its slot holds -1.
    EXPECT_EQ(m[2].rm_so, -1);
}

// Perl syntax that POSIX reads differently: translated where the meaning is
// exactly kept (groups renumbered), refused where it cannot be.
TEST(RulesPatternSyntax, TranslatedOrRefused) {
    // posix null means the pattern must be refused, and refusal_mentions is a substring the
    // refusal text must contain; its empty default is found in any text, so such a case checks
    // only that some refusal was given.
    const struct {
        const char* pattern;
        const char* posix;  // null: refused
        const char* refusal_mentions = "";
    } cases[] = {
        {"^/(\\d+)/\\w+\\s\\D\\W\\S$", "^/([0-9]+)/[0-9A-Za-z_]+[[:space:]][^0-9][^0-9A-Za-z_][^[:space:]]$"},
        {"^/a\\.b\\/c\\-\\<d\\>", "^/a\\.b/c-<d>"},
        {"[\\.\\-\\]a-z\\d\\\\^]", "[].a-z[:digit:]\\^-]"},
        {"[^\\s/]+", "[^[:space:]/]+"},
        {"[\\^]", "\\^"},
        {"[]x]", "[]x]"},
        {"[^]]", "[^]]"},
        {"[[:alpha:][:word:]]", "[[:alpha:][:alnum:]_]"},
        {"\\Aa\\tb\\x41\\x{42}\\z", "^a\tbAB$"},
        {"a{2,3}b{,3}c{x}d{", "a{2,3}b\\{,3\\}c\\{x\\}d\\{"},
        {"(?i)^/Admin", "^/Admin"},
        {"^/(?:en|de)/(.*)$", "^/(en|de)/(.*)$"},
        {"^/(?<lang>en|de)/(\\1)$", "^/(en|de)/(\\1)$"},
        {"\\bword\\B", "\\bword\\B"},
        {"^/(.*?)/?$", nullptr, "lazy"},
        {"a+?", nullptr, "lazy"},
        {"a{2}?", nullptr, "lazy"},
        {"a*+", nullptr, "possessive"},
        {"^/(?!admin)", nullptr, "lookahead"},
        {"(?<=x)y", nullptr, "lookbehind"},
        {"a(?i)b", nullptr, "(?i)"},
        {"(?i:x)", nullptr, "(?i"},
        {"\\p{L}", nullptr, "\\p"},
        {"\\Z", nullptr, "\\Z"},
        {"[\\W]", nullptr, "\\W"},
        {"(?:a)(b)\\2", nullptr, "back-reference"},
        {"\\x00", nullptr, "\\x"},
        {"[a", nullptr, "unterminated"},
        {"a\\", nullptr, "backslash"},
    };
    // Translation alone is tested here; nothing is compiled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const TranslatedPattern t = TranslatePattern(c.pattern);
        if (c.posix) {
            EXPECT_EQ(t.refusal, "");
            EXPECT_EQ(t.posix, c.posix);
        } else {
            // Only refused cases look at the refusal text; translated ones must have an empty
            // refusal and the exact POSIX text.
            EXPECT_NE(t.refusal.find(c.refusal_mentions), std::string::npos) << t.refusal;
        }
    }
    // A leading (?i) is dropped from the POSIX text and turns on icase instead; (?i) anywhere else
    // is refused.
    const TranslatedPattern icase = TranslatePattern("(?i)^/x");
    EXPECT_TRUE(icase.icase);
    // "(?:" shifts the groups after it; references follow them.
    const TranslatedPattern shifted = TranslatePattern("^/(?:a|(?:b))/(x)(?:y)(z)");
    // Written group 1, (x), is therefore slot 3 and written group 2, (z), slot 5; there is no
    // third written group, so group[3] is -1.
    EXPECT_EQ(shifted.group[1], 3);
    EXPECT_EQ(shifted.group[2], 5);
    EXPECT_EQ(shifted.group[3], -1);
}

// Refused patterns are named with their line; the rule never applies, the
// condition never holds; translated ones match as Apache would.
TEST(RulesPatternSyntax, ReportedAtLoad) {
    ParseResult r = ParseRules(
        "BeginRewrite alpha\n"
        "RewriteCond %{HTTP_A} ^(?!x)\n"
        "RewriteRule ^/(.*?)$ /a\n"
        "RewriteRule ^/(?:en|de)/(\\d+)$ /b?id=$1\n");
    CompileRules(r.entries, &r.messages);
    EXPECT_EQ(r.messages,
              (std::vector<std::string>{
                  Line(2, "pattern ^(?!x) uses a lookahead ((?= or (?!), which POSIX regular expressions do not "
                          "read as Apache does; the condition never holds."),
                  Line(3, "pattern ^/(.*?)$ uses a lazy quantifier (*? +? or ?\?), which POSIX regular "
                          "expressions do not read as Apache does; the rule is dropped.")}));
    ASSERT_EQ(r.entries.size(), 3u);
    // A condition whose pattern is refused becomes kNever, so it can never hold.
    EXPECT_EQ(r.entries[0]->test, CondTest::kNever);
    // A refused rule pattern stays in the list but never matches, so the rule never applies.
    EXPECT_FALSE(r.entries[1]->matchable());
    const RewriteEntry& rule = *r.entries[2];
    ASSERT_TRUE(rule.matchable());
    // The translation is ^/(en|de)/([0-9]+)$; $1 needs slot 2, and slot 0 for the whole match
    // makes 3 slots.
    EXPECT_EQ(rule.slots, 3u);  // $1 is the translation's group 2
    regmatch_t m[3];
    ASSERT_TRUE(rule.Match("/de/42", 3, m));
    // group[1] is slot 2, and "42" starts at offset 4 of "/de/42".
    EXPECT_EQ(m[rule.group[1]].rm_so, 4);
    // \d became [0-9], so the letter in "4d" keeps the rule from matching.
    EXPECT_FALSE(rule.Match("/de/4d", 0, nullptr));
}

// Renders the read flags as a space-separated list in a fixed order, so each flag case compares
// one string; a flag at its default is left out.
std::string Render(const RuleFlags& f) {
    std::string out;
    auto add = [&](bool on, const std::string& name) {
        if (on) out += (out.empty() ? "" : " ") + name;
    };
    add(f.last, "L");
    add(f.end, "END");
    add(f.chain, "C");
    add(f.nocase, "NC");
    add(f.qsa, "QSA");
    add(f.qsd, "QSD");
    add(f.qsl, "QSL");
    add(f.noescape, "NE");
    // B prints "B=" followed by its character list, which is empty for a bare B, hence the "B=" in
    // the expected texts.
    add(f.escape_backrefs, "B=" + f.backref_escapes);
    add(f.backref_noplus, "BNP");
    add(f.forbidden, "F");
    add(f.gone, "G");
    // A redirect and an error status are separate fields; R=404 fills status and leaves redirect
    // at 0.
    add(f.redirect != 0, "R=" + std::to_string(f.redirect));
    add(f.status != 0, "status=" + std::to_string(f.status));
    add(f.skip != 0, "S=" + std::to_string(f.skip));
    for (const auto& e : f.env) add(true, "E=" + e);
    return out;
}

// Flags by Apache's names, short or long, in any case.
TEST(RulesFlags, ReadAsApacheNamesThem) {
    // read is the Render output expected for the flags of a single rule.
    const struct {
        const char* flags;
        const char* read;
    } cases[] = {
        {"[L,NC,QSA]", "L NC QSA"},
        {"[last,nocase,qsappend,qsdiscard,qslast]", "L NC QSA QSD QSL"},
        {"[end,chain,noescape,B,BNP]", "END C NE B= BNP"},
        {"[B=&?,S=2,skip=3]", "B=&? S=3"},
        {"[F]", "F"},
        {"[forbidden,gone]", "F G"},
        {"[R]", "R=302"},
        {"[r=301]", "R=301"},
        {"[R=Permanent]", "R=301"},
        {"[redirect=seeother]", "R=303"},
        {"[R=temp]", "R=302"},
        {"[R=308]", "R=308"},
        {"[R=301,R]", "R=301"},
        {"[R=404]", "status=404"},
        {"[E=APP_ENV:prod,env=!DEBUG,E=X]", "E=APP_ENV:prod E=!DEBUG E=X"},
        {"[PT,NS,DPI,NV]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // The pattern "^" matches any text; only the flags matter, in a block named "a".
        ParseResult r = ParseRules(std::string("BeginRewrite a\nRewriteRule ^ /x ") + c.flags + "\n");
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(Render(r.entries[0]->rule), c.read);
        // NV is the only flag in the table the loader does not know, so only its case expects
        // exactly one message.
        const bool unknown = std::string(c.flags).find(",NV]") != std::string::npos;
        EXPECT_EQ(r.messages.size(), unknown ? 1u : 0u);
    }
}

// Split keeps empty pieces between and before delimiters but drops one trailing empty piece.
TEST(RulesSplit, DelimiterRules) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(Split("", ","), V{});
    // A lone delimiter yields the empty piece before it, and none after it.
    EXPECT_EQ(Split(",", ","), V{""});
    EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b"}));
    // The delimiter is the two bytes "\r\n", so a lone CR stays inside the piece "b\rc", as a lone
    // CR does inside a rule file line.
    EXPECT_EQ(Split("a\r\n\r\nb\rc", "\r\n"), (V{"a", "", "b\rc"}));
}

}  // namespace
}  // namespace korva::rewrite
