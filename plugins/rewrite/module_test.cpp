// korva_rewrite as the host sees it: the built library, loaded into the
// in-memory host with a rule file in a temporary plugins directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "host/testing/test_host.h"
#include "platform/codepage.h"

// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korva::rewrite {
namespace {

namespace fs = std::filesystem;
using testing::Response;
using testing::TestHost;
using testing::TestRequest;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    // Each instance owns its directory from construction until destruction, when the directory is
    // removed with everything in it.
    TempDir() {
        // mkdtemp: a directory left by an earlier run whose process had the
        // same id must not be taken for this one's.
        std::string pattern = (fs::temp_directory_path() / "korva-rewrite-XXXXXX").string();
        // mkdtemp rewrites the six X characters inside the buffer it is given, which is why the
        // string's own data() is passed and the result then kept; a null return throws, so no test
        // goes on without a directory of its own.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // The path now holds the name mkdtemp filled in, not the pattern.
        path_ = pattern;
    }
    // The error_code overload of remove_all reports failure through ec instead of throwing, so a
    // directory that cannot be removed does not throw out of a destructor; whatever is left stays
    // behind.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Binary mode lets CR LF line ends reach the file byte for byte; the temporary stream is
    // closed and flushed at the end of the statement, and an existing file of that name is
    // truncated.
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }

private:
    // Set once in the constructor and never changed afterwards.
    fs::path path_;
};

// A document root with one file and one directory, shared by the cases.
const std::string& DocRoot() {
    // Built on the first call only. The lambda fills the directory with what the file tests need:
    // a non-empty file, a zero-byte file for -s, an executable script for -x, a symbolic link for
    // -l and a subdirectory for -d. The static unique_ptr is destroyed at program exit, which
    // removes the whole tree.
    static const std::unique_ptr<TempDir> dir = [] {
        auto d = std::make_unique<TempDir>();
        d->Write("exists.html", "x");
        d->Write("empty.txt", "");
        d->Write("run.sh", "#!/bin/sh\n");
        // Adds the owner's execute bit to the default permissions, so the -x cases see run.sh as
        // executable while exists.html stays not executable.
        fs::permissions(d->path() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        // The target is relative, so it resolves against the link's own directory to exists.html;
        // the -L case then checks that the regular file itself is not taken for a link.
        fs::create_symlink("exists.html", d->path() / "link.html");
        fs::create_directory(d->path() / "dir");
        return d;
    }();
    // The path is turned into a string once and returned by reference, so Make and the table
    // initializers that build expected paths from DocRoot() all get the same text.
    static const std::string root = dir->path().string();
    return root;
}

// The module loaded with `rules` as its Rewrite.ini.
struct Loaded {
    // The rule file is written before loading, since the host reads Rewrite.ini from the plugins
    // directory during load; expect_init is passed through for loads meant to fail initialisation.
    // Members are destroyed in reverse order, so host goes before dir and the directory outlives
    // the loaded module.
    explicit Loaded(const std::string& rules, bool expect_init = true) {
        dir.Write("Rewrite.ini", rules);
        plugin = host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string(), expect_init);
    }
    TempDir dir;
    TestHost host;
    // Null until Load returns; every user asserts that it is non-null before sending requests.
    host::Plugin* plugin = nullptr;
};

// The defaults make a request for "/" to host alpha, the host of the block RuleFile adds, so table
// rows name only uri and whatever else differs.
struct Req {
    std::string host = "alpha";
    std::string uri = "/";
    std::string query;
    // Server variables appended after the three that Make always sets, such as a header value
    // under its HTTP_ name or a REQUEST_URI that carries the query.
    std::vector<std::pair<std::string, std::string>> extra;
    std::vector<std::string> same_site;  // block hosts the server serves alike
    std::vector<std::pair<std::string, std::string>> env;  // the site's environment
};

// Builds the request the host hands to the hooks: path and query as parsed fields, the shared
// document root, a single Host header and the listed server variables.
TestRequest Make(const Req& r) {
    TestRequest t;
    t.info.path = r.uri;
    t.info.query = r.query;
    t.info.document_root = DocRoot();
    // Only the Host header is sent as a header; any other request header reaches the rules as an
    // HTTP_ variable through extra.
    t.info.headers = {{"Host", r.host}};
    // The host derives these from the request; set them exactly as written.
    t.extra_vars = {{"HTTP_HOST", r.host}, {"REQUEST_URI", r.uri}, {"QUERY_STRING", r.query}};
    for (const auto& v : r.extra) t.extra_vars.push_back(v);
    // Block hosts the test host reports as serving this request; with an empty list only blocks
    // whose host matches the request's own apply.
    t.same_site = r.same_site;
    // Variables of the site's environment, which rules read as %{ENV:NAME} and which [E=!NAME] can
    // unset.
    t.environment = r.env;
    return t;
}

// What the request looks like after the hook. `status` 0: the hook let the
// request go on. A physical path "=" stands for DocRoot() + uri, "" for any.
struct Want {
    // The path part of REQUEST_URI after the hook; the check cuts at the first '?', so
    // "/new.php?id=42" compares as "/new.php".
    std::string uri;
    std::string query;
    // At check time "=" becomes DocRoot() + uri, so a uri of "/b" expects DocRoot() + "/b". Rows
    // where the file name differs, as with decoded escapes, give the full path, and "" skips the
    // check.
    std::string physical = "=";
    // A nonzero value means the hook finished the request with it, such as 302 for a redirect or
    // 403 for a refusal.
    int status = 0;
    // Compared with the response's Location header in every case, so the default empty string is
    // what a row without a redirect expects.
    std::string location;
};

// One table row: a name that becomes the test's name, the rule text, the request and the state
// expected after the hook.
struct EvalCase {
    const char* name;
    std::string rules;  // lines joined with CR LF, inside "BeginRewrite alpha" unless they open a block
    Req req;
    Want want;
};

// Wraps bare rules in the default block and always ends the text with CR LF; a text that already
// opens with BeginRewrite is kept as it is. For example, "RewriteRule ^/a$ /b" becomes
// "BeginRewrite alpha\r\nRewriteRule ^/a$ /b\r\n".
std::string RuleFile(const std::string& rules) {
    std::string text = rules.starts_with("BeginRewrite") ? "" : "BeginRewrite alpha\r\n";
    return text + rules + "\r\n";
}

// gtest calls this overload to print a parameter in failure messages, so a failing row is shown by
// its name instead of as the raw bytes of the struct.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class EvalTest : public ::testing::TestWithParam<EvalCase> {};

// For each row a fresh module is loaded with that row's rules, so rows share only the document
// root. The request then goes through the request hooks, and path, query, physical path, status,
// Location and the page text of refusals are checked.
TEST_P(EvalTest, RequestAfterHook) {
    const EvalCase& c = GetParam();
    Loaded m(RuleFile(c.rules));
    // If loading failed, the test stops here instead of sending requests to a missing module.
    ASSERT_NE(m.plugin, nullptr);
    Response response;
    // Runs the hooks on the request and returns the server variables as they stand afterwards; the
    // response records what a hook sent if it finished the request.
    host::Variables vars = m.host.VariablesAfterHooks(Make(c.req), &response);
    // A missing variable reads as "<unset>", which no row expects, so an unset variable fails the
    // comparison instead of passing as an empty one.
    auto var = [&](const char* name) {
        const std::string* v = vars.Find(name);
        return v ? *v : std::string("<unset>");
    };
    // The path the rules left (REQUEST_URI goes on to carry the query).
    const std::string uri = var("REQUEST_URI");
    // find returns npos when there is no '?', and substr(0, npos) keeps the whole string.
    EXPECT_EQ(uri.substr(0, uri.find('?')), c.want.uri);
    EXPECT_EQ(var("QUERY_STRING"), c.want.query);
    // For example, a want.uri of "/index.php" with physical "=" expects DocRoot() + "/index.php"
    // in PATH_TRANSLATED.
    const std::string physical = c.want.physical == "=" ? DocRoot() + c.want.uri : c.want.physical;
    if (!physical.empty()) {
        EXPECT_EQ(var("PATH_TRANSLATED"), physical);
    }
    // A finished response and a nonzero expected status must go together, so a hook that ends a
    // request that should go on fails here even when the status matches.
    EXPECT_EQ(response.finished, c.want.status != 0);
    EXPECT_EQ(response.status, c.want.status);
    EXPECT_EQ(response.Header("Location"), c.want.location);
    // Refusals with 403 and 410 must also carry the server's error page, checked by one list item
    // of its text instead of the whole body.
    if (c.want.status == 403) {
        EXPECT_NE(response.body.find("<li>您无权访问此资源。</li>"), std::string::npos);
    }
    if (c.want.status == 410) {
        EXPECT_NE(response.body.find("<li>您请求的资源已经永久失效。</li>"), std::string::npos);
    }
}

// Sends anything that is not a regular file under the document root to /index.php; RuleFile
// supplies the final CR LF.
const std::string kNotFile = "RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-f\r\nRewriteRule . /index.php [L]";
// A condition that fails in every row using it, since none of them sends the query "never"; it
// ends in CR LF so a rule line can follow directly.
const std::string kNever = "RewriteCond %{QUERY_STRING} ^never$\r\n";

// Rows whose expected uri equals the requested one check that nothing applied. Rows with physical
// "" skip PATH_TRANSLATED, where the file name is not simply DocRoot() plus the URI.
const EvalCase kEvalCases[] = {
    // Host matching is byte equality.
    {"HostIgnoresCaseAndTrailingDot", "BeginRewrite Alpha.Example\r\nRewriteRule ^/a$ /b",
     {.host = "ALPHA.example.", .uri = "/a"}, {.uri = "/b"}},
    {"HostTrailingDotBeforePort", "BeginRewrite alpha:8080\r\nRewriteRule ^/a$ /b",
     {.host = "Alpha.:8080", .uri = "/a"}, {.uri = "/b"}},
    {"HostWithPortMatchesPortBlock", "BeginRewrite alpha:8080\r\nRewriteRule ^/a$ /b",
     {.host = "alpha:8080", .uri = "/a"}, {.uri = "/b"}},
    {"PortIsNotStripped", "RewriteRule ^/a$ /b", {.host = "alpha:8080", .uri = "/a"}, {.uri = "/a"}},
    {"OtherHostsBlocksAreSkipped",
     "BeginRewrite beta\r\nRewriteEngine off\r\nRewriteRule ^/a$ /x\r\nEndRewrite\r\n"
     "BeginRewrite alpha\r\nRewriteRule ^/a$ /b",
     {.uri = "/a"}, {.uri = "/b"}},
    // EngineOff placement.
    {"EngineOffStopsLaterBlocksOfTheHost",
     "BeginRewrite alpha\r\nRewriteEngine off\r\nEndRewrite\r\nBeginRewrite alpha\r\nRewriteRule ^/a$ /b",
     {.uri = "/a"}, {.uri = "/a"}},
    {"RulesBeforeEngineOffStillApply",
     "BeginRewrite alpha\r\nRewriteRule ^/a$ /b\r\nEndRewrite\r\nBeginRewrite alpha\r\n"
     "RewriteEngine off\r\nRewriteRule ^/a$ /c",
     {.uri = "/a"}, {.uri = "/b"}},
    {"EngineOnIsNoStop", "RewriteEngine on\r\nRewriteRule ^/a$ /b\r\nRewriteEngine on", {.uri = "/a"},
     {.uri = "/b"}},
    // File and directory tests.
    {"NotFileKeepsExistingFile", kNotFile, {.uri = "/exists.html"}, {.uri = "/exists.html"}},
    // As in Apache, -f is a regular file: a directory is not one.
    {"NotFileRewritesDirectory", kNotFile, {.uri = "/dir"}, {.uri = "/index.php"}},
    {"NotFileRewritesMissing", kNotFile, {.uri = "/blog/post/7"}, {.uri = "/index.php"}},
    {"DirTestMatchesDirectory", "RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} -d\r\nRewriteRule ^ /d",
     {.uri = "/dir"}, {.uri = "/d"}},
    {"DirTestRejectsFile", "RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} -d\r\nRewriteRule ^ /d",
     {.uri = "/exists.html"}, {.uri = "/exists.html"}},
    // Pattern conditions, negation, comparisons.
    {"NegatedPatternFalseOnMatch", "RewriteCond %{REQUEST_URI} !^/admin\r\nRewriteRule ^/(.*)$ /app/$1",
     {.uri = "/admin/x"}, {.uri = "/admin/x"}},
    {"NegatedPatternTrueOnMiss", "RewriteCond %{REQUEST_URI} !^/admin\r\nRewriteRule ^/(.*)$ /app/$1",
     {.uri = "/pub"}, {.uri = "/app/pub"}},
    {"ConditionPatternNoCase", "RewriteCond %{HTTP_USER_AGENT} ^bot [NC]\r\nRewriteRule ^ /bot",
     {.uri = "/a", .extra = {{"HTTP_USER_AGENT", "BOT/1"}}}, {.uri = "/bot"}},
    {"CompareEqual", "RewriteCond %{QUERY_STRING} =a=b\r\nRewriteRule ^ /eq", {.uri = "/a", .query = "a=b"},
     {.uri = "/eq", .query = "a=b"}},
    {"CompareEqualNoCase", "RewriteCond %{QUERY_STRING} =A_B [NC]\r\nRewriteRule ^ /eq",
     {.uri = "/a", .query = "a_b"}, {.uri = "/eq", .query = "a_b"}},
    {"CompareEqualIsCaseSensitive", "RewriteCond %{QUERY_STRING} =A\r\nRewriteRule ^ /eq",
     {.uri = "/a", .query = "a"}, {.uri = "/a", .query = "a"}},
    // TestString against the operand, as Apache: a longer text is the greater.
    {"CompareLessTestStringFirst", "RewriteCond %{QUERY_STRING} <m\r\nRewriteRule ^ /lt",
     {.uri = "/a", .query = "a"}, {.uri = "/lt", .query = "a"}},
    {"CompareLessFalse", "RewriteCond %{QUERY_STRING} <m\r\nRewriteRule ^ /lt",
     {.uri = "/a", .query = "z"}, {.uri = "/a", .query = "z"}},
    {"CompareLongerIsGreater", "RewriteCond %{QUERY_STRING} >=zz\r\nRewriteRule ^ /ge",
     {.uri = "/a", .query = "aaa"}, {.uri = "/ge", .query = "aaa"}},
    {"CompareGreaterUnsignedBytes", "RewriteCond %{QUERY_STRING} >a\r\nRewriteRule ^ /gt",
     {.uri = "/a", .query = "\xC0"}, {.uri = "/gt", .query = "\xC0"}},
    {"CompareEmptyOperand", "RewriteCond %{HTTP_X_NONE} =\"\"\r\nRewriteRule ^ /empty", {.uri = "/a"},
     {.uri = "/empty"}},
    {"CompareIntegers", "RewriteCond %{QUERY_STRING} -gt9\r\nRewriteCond %{QUERY_STRING} -ne12\r\nRewriteRule ^ /int",
     {.uri = "/a", .query = "10"}, {.uri = "/int", .query = "10"}},
    // Conditions belong to the next rule only.
    {"ConditionsOnlyGuardNextRule", kNever + "RewriteRule ^/a$ /x\r\nRewriteRule ^/a$ /y", {.uri = "/a"},
     {.uri = "/y"}},
    {"ConditionsUsedUpByUnmatchedRule",
     kNever + "RewriteRule ^/zzz$ /x\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/y"}},
    {"SecondMatchingRuleWins", "RewriteRule ^/a$ /x\r\nRewriteRule ^/(a|x)$ /y", {.uri = "/a"}, {.uri = "/y"}},
    {"LastStopsAfterMatch", "RewriteRule ^/a$ /x [L]\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/x"}},
    // Conditions that fail skip their rule only, [L] or not (Apache).
    {"FailingConditionsSkipOnlyTheirRule", kNever + "RewriteRule ^/a$ /x [L]\r\nRewriteRule ^/a$ /y",
     {.uri = "/a"}, {.uri = "/y"}},
    {"FrontControllerPattern",
     "RewriteCond %{REQUEST_FILENAME} -f\r\nRewriteRule ^ - [L]\r\nRewriteRule ^ index.php [L]",
     {.uri = "/blog/7"}, {.uri = "/index.php"}},
    {"FrontControllerKeepsFiles",
     "RewriteCond %{REQUEST_FILENAME} -f\r\nRewriteRule ^ - [L]\r\nRewriteRule ^ index.php [L]",
     {.uri = "/exists.html"}, {.uri = "/exists.html"}},
    {"LastWithoutMatchGoesOn", "RewriteRule ^/zzz$ /x [L]\r\nRewriteRule ^/a$ /y", {.uri = "/a"},
     {.uri = "/y"}},
    {"RulesSeeThePathEarlierRulesLeft", "RewriteRule ^/a$ /b\r\nRewriteRule ^/b$ /c", {.uri = "/a"},
     {.uri = "/c"}},
    {"LookupsSeeValuesSetEarlier",
     "RewriteRule ^/a$ /b\r\nRewriteCond %{REQUEST_URI} ^/b$\r\nRewriteRule ^ /c", {.uri = "/a"},
     {.uri = "/c"}},
    // Base.
    {"BaseBeforeRelative", "RewriteBase /blog/\r\nRewriteRule ^/a$ index.php", {.uri = "/a"},
     {.uri = "/blog/index.php"}},
    // As in Apache, the base goes before relative substitutions only, with
    // its '/'; without one they are relative to the site's root.
    {"BaseLeavesAbsolutePaths", "RewriteBase /blog/\r\nRewriteRule ^/a$ /blog/index.php", {.uri = "/a"},
     {.uri = "/blog/index.php"}},
    {"BaseWithoutSlash", "RewriteBase /blog\r\nRewriteRule ^/a$ index.php", {.uri = "/a"},
     {.uri = "/blog/index.php"}},
    {"NoBaseMeansRoot", "RewriteRule ^/a$ index.php", {.uri = "/a"}, {.uri = "/index.php"}},
    // A file path under the document root names the URI after it (MediaWiki).
    {"DocumentRootSubstitution", "RewriteRule ^/?wiki(/.*)?$ %{DOCUMENT_ROOT}/w/index.php [L]",
     {.uri = "/wiki/Main_Page", .query = "a=b"}, {.uri = "/w/index.php", .query = "a=b"}},
    // Back-references and the query.
    {"QueryFromSubstitution", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1", {.uri = "/item/42", .query = "a=b"},
     {.uri = "/new.php", .query = "id=42"}},
    {"QsaAppendsIncoming", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1 [QSA]",
     {.uri = "/item/42", .query = "a=b"}, {.uri = "/new.php", .query = "id=42&a=b"}},
    {"QsaWithoutNewQuery", "RewriteRule ^/item/([0-9]+)$ /new.php [QSA]", {.uri = "/item/42", .query = "a=b"},
     {.uri = "/new.php", .query = "a=b"}},
    {"QsaWithEmptyIncoming", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1 [QSA]", {.uri = "/item/42"},
     {.uri = "/new.php", .query = "id=42"}},
    // Apache's ways to drop the query: a '?' at the end, [QSD].
    {"TrailingQuestionMarkDropsQuery", "RewriteRule ^/a$ /b.php?", {.uri = "/a", .query = "a=b"},
     {.uri = "/b.php", .query = ""}},
    {"TrailingQuestionMarkWithQsaKeepsQuery", "RewriteRule ^/a$ /b.php? [QSA]", {.uri = "/a", .query = "a=b"},
     {.uri = "/b.php", .query = "a=b"}},
    {"QsdDiscardsQuery", "RewriteRule ^/a$ /b.php [QSD]", {.uri = "/a", .query = "a=b"},
     {.uri = "/b.php", .query = ""}},
    {"QsdWithNewQuery", "RewriteRule ^/a$ /b.php?x=1 [QSD,QSA]", {.uri = "/a", .query = "a=b"},
     {.uri = "/b.php", .query = "x=1"}},
    {"QslSplitsAtLastQuestionMark", "RewriteRule ^/a$ /b?c.php?x=1 [QSL]", {.uri = "/a"},
     {.uri = "/b%3Fc.php", .query = "x=1", .physical = ""}},
    {"WholeMatchAndMissingGroups", "RewriteRule ^/a(b+)(x)? /m$0-$1-$2-$9-$", {.uri = "/abbc"},
     {.uri = "/m/abb-bb---$"}},
    {"SlashesCollapse", "RewriteRule ^/(.*)$ //x//$1", {.uri = "/a//b"}, {.uri = "/x/a/b"}},
    // Redirects.
    {"RedirectFoundKeepsAbsoluteUrl", "RewriteRule ^/a$ http://beta/x [R]", {.uri = "/a"},
     {.uri = "/a", .status = 302, .location = "http://beta/x"}},
    {"RedirectPermanent", "RewriteRule ^/a$ https://beta//x [R=301]", {.uri = "/a"},
     {.uri = "/a", .status = 301, .location = "https://beta/x"}},
    {"RedirectPermanentWord", "RewriteRule ^/a$ /x [L,R=Permanent]", {.uri = "/a"},
     {.uri = "/a", .status = 301, .location = "/x"}},
    {"RedirectOtherCodes", "RewriteRule ^/a$ /x [R=303]", {.uri = "/a"},
     {.uri = "/a", .status = 303, .location = "/x"}},
    {"RedirectBareRKeepsEarlierCode", "RewriteRule ^/a$ /x [R=301,R]", {.uri = "/a"},
     {.uri = "/a", .status = 301, .location = "/x"}},
    {"RedirectSchemeInAnyCase", "RewriteRule ^/a$ HTTP://beta//x [R]", {.uri = "/a"},
     {.uri = "/a", .status = 302, .location = "HTTP://beta/x"}},
    {"AbsoluteUrlRedirectsWithoutR", "RewriteRule ^/a$ https://beta/x", {.uri = "/a"},
     {.uri = "/a", .status = 302, .location = "https://beta/x"}},
    {"AbsoluteUrlOfThisHostIsLocal", "RewriteRule ^/a$ http://ALPHA/x", {.uri = "/a"}, {.uri = "/x"}},
    {"RedirectLocationCarriesQuery", "RewriteRule ^/a$ /x?k=1 [R]", {.uri = "/a", .query = "q"},
     {.uri = "/a", .query = "k=1", .status = 302, .location = "/x?k=1"}},
    {"RedirectKeepsIncomingQuery", "RewriteRule ^/a$ /x [R=301]", {.uri = "/a", .query = "q=1"},
     {.uri = "/a", .query = "q=1", .status = 301, .location = "/x?q=1"}},
    {"RedirectWithoutQuery", "RewriteRule ^/a$ /x [R=301,QSD]", {.uri = "/a", .query = "q=1"},
     {.uri = "/a", .query = "", .status = 301, .location = "/x"}},
    {"StatusFlag", "RewriteRule ^/a$ /x [R=404]", {.uri = "/a"}, {.uri = "/a", .physical = "", .status = 404}},
    {"RedirectLineBreaksEncoded", "RewriteRule ^/r(.*)$ /to$1 [R]",
     {.uri = "/r\r\nSet-Cookie: x=1"}, {.uri = "/r\r\nSet-Cookie: x=1", .physical = "",
                                       .status = 302, .location = "/to%0D%0ASet-Cookie:%20x=1"}},
    // A result that climbs out of the document root is refused. Rules see the
    // path with its dot segments resolved, so only the substitution's own
    // text can climb.
    {"TraversalOutOfRootRefused", "RewriteRule ^/files/(.*)$ /data/%2e%2e/..%2F..%2f$1",
     {.uri = "/files/etc/passwd"}, {.uri = "/files/etc/passwd", .physical = "", .status = 403}},
    {"DotSegmentsResolvedBeforeMatching", "RewriteRule ^/files/(.*)$ /data/$1",
     {.uri = "/x/../files/a/./../b"}, {.uri = "/data/b"}},
    {"TraversalInRedirectLeftToClient", "RewriteRule ^/files/(.*)$ /data/../$1 [R]", {.uri = "/files/x"},
     {.uri = "/files/x", .physical = "", .status = 302, .location = "/data/../x"}},
    // Refusals still set the values first.
    {"ForbiddenSetsValuesFirst", "RewriteRule ^/a$ /gone.html [F]", {.uri = "/a"},
     {.uri = "/gone.html", .status = 403}},
    {"GoneAnswers410", "RewriteRule ^/a$ /b [G,L]", {.uri = "/a"}, {.uri = "/b", .status = 410}},
    // %{NAME} expansion.
    {"ExpandsAdjacentReferences", "RewriteRule ^/e$ /%{HTTP_HOST}%{QUERY_STRING}", {.uri = "/e", .query = "q"},
     {.uri = "/alphaq", .query = "q"}},
    // Blanks part words unless quoted.
    {"UnknownBlankAndOpenReferencesStay", "RewriteRule ^/e$ \"/%{NOPE}/%{ HTTP_HOST }/%{HTTP_HOST\"",
     {.uri = "/e"}, {.uri = "/%{NOPE}/%{ HTTP_HOST }/%{HTTP_HOST"}},
    {"EmptyValueWithBlankReference", "RewriteRule ^/e$ \"/x%{ QUERY_STRING}%{QUERY_STRING}y\"",
     {.uri = "/e"}, {.uri = "/x%{ QUERY_STRING}y"}},
    // A header the request lacks is empty, as in Apache (Laravel's
    // Authorization rule must not fire on every request).
    {"MissingHeaderIsEmpty",
     "RewriteCond %{HTTP:Authorization} .\r\nRewriteRule ^ /auth\r\nRewriteRule ^/a$ /x%{HTTP:Authorization}y",
     {.uri = "/a"}, {.uri = "/xy"}},
    {"BackslashEscapesInSubstitutions", "RewriteRule ^/(a)$ /\\$1-\\%{HTTP_HOST}-$1", {.uri = "/a"},
     {.uri = "/$1-%{HTTP_HOST}-a"}},
    {"InsertedValuesAreNotExpanded", "RewriteRule ^/e$ /%{HTTP_X}/%{HTTP_X}",
     {.uri = "/e", .extra = {{"HTTP_X", "%{HTTP_HOST}"}}}, {.uri = "/%{HTTP_HOST}/%{HTTP_HOST}"}},
    {"RequestFilenameRewritesPermalinks",
     "RewriteCond %{REQUEST_FILENAME} !-f\r\nRewriteCond %{REQUEST_FILENAME} !-d\r\nRewriteRule . /index.php [L]",
     {.uri = "/2024/01/hello/"}, {.uri = "/index.php"}},
    // Apache's variables that the host does not answer itself.
    {"ApacheVariables",
     "RewriteCond %{HTTP:X-Forwarded-Proto} =https\r\nRewriteCond %{REQUEST_SCHEME} =http\r\n"
     "RewriteCond %{THE_REQUEST} ^GET.\r\nRewriteRule ^/(.*)$ /%{REQUEST_URI}/$1",
     {.uri = "/a%20b/./c", .query = "q", .extra = {{"HTTP_X_FORWARDED_PROTO", "https"}}},
     {.uri = "/a%20b/./c/a%20b/c", .query = "q", .physical = DocRoot() + "/a b/./c/a b/c"}},
    {"TheRequestLine", "RewriteCond %{THE_REQUEST} ^GET./t\\?q.HTTP/1\\.1$\r\nRewriteRule ^ /ok",
     {.uri = "/t", .query = "q"}, {.uri = "/ok", .query = "q"}},
    {"RequestUriInConditionsIsTheDecodedPath", "RewriteCond %{REQUEST_URI} ^/a[[:space:]]b/c$\r\nRewriteRule ^ /ok",
     {.uri = "/a%20b//c"}, {.uri = "/ok"}},
    // A host whose REQUEST_URI carries the query: rules still see the path.
    {"HostUriWithQuery", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1 [QSA]",
     {.uri = "/item/42", .query = "a=b", .extra = {{"REQUEST_URI", "/item/42?a=b"}}},
     {.uri = "/new.php", .query = "id=42&a=b"}},
    // Back-references are escaped again: what the client escaped cannot end
    // the path or add a parameter.
    {"BackReferenceEscapesQueryCharacters", "RewriteRule ^/p/(.*)$ /index.php?page=$1&x=$1",
     {.uri = "/p/a%3Fb%26c=d+e"}, {.uri = "/index.php", .query = "page=a%3Fb%26c%3Dd%2Be&x=a%3Fb%26c%3Dd%2Be"}},
    {"BackReferenceInPathKeepsPathCharacters", "RewriteRule ^/p/(.*)$ /q/$1", {.uri = "/p/a&b=c+d%C3%A9"},
     {.uri = "/q/a&b=c+d%C3%A9", .physical = DocRoot() + "/q/a&b=c+d\xC3\xA9"}},
    {"UndecodablePathLeftToTheHost", "RewriteRule ^ /x", {.uri = "/a%zz"}, {.uri = "/a%zz", .physical = ""}},
    {"DashWithGone", "RewriteRule ^/old - [G]", {.uri = "/old/x"}, {.uri = "/old/x", .physical = "", .status = 410}},
    // [OR] joins a condition with the next; the others are ANDed.
    {"OrJoinsConditions",
     "RewriteCond %{QUERY_STRING} =a [OR]\r\nRewriteCond %{QUERY_STRING} =b\r\nRewriteCond %{HTTP_HOST} =alpha\r\n"
     "RewriteRule ^ /or",
     {.uri = "/x", .query = "b"}, {.uri = "/or", .query = "b"}},
    {"OrChainFails",
     "RewriteCond %{QUERY_STRING} =a [OR]\r\nRewriteCond %{QUERY_STRING} =b\r\nRewriteRule ^ /or",
     {.uri = "/x", .query = "c"}, {.uri = "/x", .query = "c"}},
    {"OrChainThenAnd",
     "RewriteCond %{QUERY_STRING} =a [ornext]\r\nRewriteCond %{QUERY_STRING} =b\r\nRewriteCond %{HTTP_HOST} =beta\r\n"
     "RewriteRule ^ /or",
     {.uri = "/x", .query = "a"}, {.uri = "/x", .query = "a"}},
    {"TrailingOrLetsTheRuleApply", "RewriteCond %{QUERY_STRING} =a [OR]\r\nRewriteRule ^ /or",
     {.uri = "/x", .query = "z"}, {.uri = "/or", .query = "z"}},
    // File tests besides -f and -d.
    {"NonEmptyFile", "RewriteCond %{REQUEST_FILENAME} -s\r\nRewriteRule ^ /s", {.uri = "/exists.html"},
     {.uri = "/s"}},
    {"EmptyFileIsNotNonEmpty", "RewriteCond %{REQUEST_FILENAME} -s\r\nRewriteRule ^ /s", {.uri = "/empty.txt"},
     {.uri = "/empty.txt"}},
    {"SymbolicLink", "RewriteCond %{REQUEST_FILENAME} -l\r\nRewriteRule ^ /l", {.uri = "/link.html"}, {.uri = "/l"}},
    {"LinkTestSeesTheLinkItself", "RewriteCond %{REQUEST_FILENAME} -L\r\nRewriteRule ^ /l", {.uri = "/exists.html"},
     {.uri = "/exists.html"}},
    {"Executable", "RewriteCond %{REQUEST_FILENAME} -x\r\nRewriteRule ^ /x", {.uri = "/run.sh"}, {.uri = "/x"}},
    {"NotExecutable", "RewriteCond %{REQUEST_FILENAME} -x\r\nRewriteRule ^ /x", {.uri = "/exists.html"},
     {.uri = "/exists.html"}},
    // %N: groups of the last condition pattern that matched; $N of the rule,
    // also in conditions (the pattern is matched first).
    {"PercentReferences",
     "RewriteCond %{HTTP_HOST} ^(al)(pha)$\r\nRewriteCond %{QUERY_STRING} ^id=([0-9]+)$\r\nRewriteRule ^/p$ /item/%1/%0/%2",
     {.uri = "/p", .query = "id=42"}, {.uri = "/item/42/id=42/", .query = "id=42"}},
    {"PercentInTestString", "RewriteCond %{HTTP_HOST} ^(alp)ha$\r\nRewriteCond %1 =alp\r\nRewriteRule ^ /ok",
     {.uri = "/p"}, {.uri = "/ok"}},
    {"DollarInTestString", "RewriteCond $1 =abc\r\nRewriteRule ^/(abc)$ /ok", {.uri = "/abc"}, {.uri = "/ok"}},
    {"NegatedConditionKeepsGroups",
     "RewriteCond %{HTTP_HOST} ^(alpha)$\r\nRewriteCond %{QUERY_STRING} !^(x)$\r\nRewriteRule ^ /g/%1", {.uri = "/p"},
     {.uri = "/g/alpha"}},
    {"TranslatedGroups", "RewriteRule ^/(?:en|de)/(\\d+)$ /n/$1", {.uri = "/de/42"}, {.uri = "/n/42"}},
    {"LaravelTrailingSlashRedirect",
     "RewriteCond %{REQUEST_FILENAME} !-d\r\nRewriteCond %{REQUEST_URI} (.+)/$\r\nRewriteRule ^ %1 [L,R=301]",
     {.uri = "/posts/", .query = "page=2"}, {.uri = "/posts/", .query = "page=2", .status = 301, .location = "/posts?page=2"}},
    // Flags.
    {"EndStops", "RewriteRule ^/a$ /b [END]\r\nRewriteRule ^/b$ /c", {.uri = "/a"}, {.uri = "/b"}},
    {"NoCaseRule", "RewriteRule ^/ABC$ /x [NC]", {.uri = "/abc"}, {.uri = "/x"}},
    {"NoCaseOption", "RewriteRule (?i)^/ABC$ /x", {.uri = "/abc"}, {.uri = "/x"}},
    {"NegatedRulePattern", "RewriteRule !^/(index\\.php|static/) /index.php [L]", {.uri = "/x"},
     {.uri = "/index.php"}},
    {"NegatedRulePatternMatches", "RewriteRule !^/(index\\.php|static/) /index.php [L]", {.uri = "/static/a"},
     {.uri = "/static/a"}},
    {"ChainAppliesTogether", "RewriteRule ^/a$ /b [C]\r\nRewriteRule ^/b$ /c", {.uri = "/a"}, {.uri = "/c"}},
    {"ChainSkipsWhenFirstFails", "RewriteRule ^/a$ /b [C]\r\nRewriteRule ^/(.*)$ /c/$1", {.uri = "/q"},
     {.uri = "/q"}},
    {"SkipFlag", "RewriteRule ^/a$ - [S=1]\r\nRewriteRule ^ /skipped\r\nRewriteRule ^/a$ /after", {.uri = "/a"},
     {.uri = "/after"}},
    {"EnvironmentSetAndRead",
     "RewriteRule ^/api/ - [E=API_MODE:json,E=EMPTY]\r\n"
     "RewriteRule ^/api/(.*)$ /app.php?r=$1&m=%{ENV:API_MODE}&e=%{ENV:EMPTY}&u=%{ENV:UNSET} [END]",
     {.uri = "/api/users"}, {.uri = "/app.php", .query = "r=users&m=json&e=&u="}},
    {"EnvironmentOfTheSiteAndUnset", "RewriteRule ^ - [E=!GONE]\r\nRewriteRule ^/e$ /%{ENV:SITE}/%{ENV:GONE}x",
     {.uri = "/e", .env = {{"SITE", "s1"}, {"GONE", "x"}}}, {.uri = "/s1/x"}},
    {"EnvironmentFromGroups",
     "RewriteCond %{HTTP:Authorization} (.+)\r\nRewriteRule ^ - [E=HTTP_AUTHORIZATION:%1]\r\n"
     "RewriteRule ^ /a/%{ENV:HTTP_AUTHORIZATION}",
     {.uri = "/p", .extra = {{"HTTP_AUTHORIZATION", "Bearer-t"}}}, {.uri = "/a/Bearer-t"}},
    {"BackReferencesEscapedAsApacheWithB", "RewriteRule ^/p/(.*)$ /index.php?q=$1 [B]",
     {.uri = "/p/a%20b%26c/d"}, {.uri = "/index.php", .query = "q=a+b%26c%2fd"}},
    {"NoEscapeInRedirect", "RewriteRule ^/go/(.*)$ /to/$1 [R,NE]", {.uri = "/go/a%20b%23c"},
     {.uri = "/go/a%20b%23c", .physical = "", .status = 302, .location = "/to/a b#c"}},
    {"NoEscapeIgnoredInternally", "RewriteRule ^/go/(.*)$ /to/$1 [NE]", {.uri = "/go/a%20b"},
     {.uri = "/to/a%20b", .physical = DocRoot() + "/to/a b"}},
    // Blocks of hosts that the server serves alike apply too, in file order.
    {"SameSiteBlockApplies", "BeginRewrite www.example.com\r\nRewriteRule ^/a$ /b",
     {.host = "203.0.113.5", .uri = "/a", .same_site = {"www.example.com"}}, {.uri = "/b"}},
    {"OtherSiteBlockSkipped", "BeginRewrite www.example.com\r\nRewriteRule ^/a$ /b", {.host = "203.0.113.5", .uri = "/a"},
     {.uri = "/a"}},
    {"ServingBlocksRunInFileOrder",
     "BeginRewrite a.example\r\nRewriteRule ^/1$ /2\r\nEndRewrite\r\nBeginRewrite b.example\r\nRewriteRule ^/2$ /3\r\n"
     "EndRewrite\r\nBeginRewrite c.example\r\nRewriteRule ^ /never\r\nEndRewrite\r\nBeginRewrite A.EXAMPLE\r\n"
     "RewriteRule ^/3$ /4",
     {.host = "a.example", .uri = "/1", .same_site = {"b.example"}}, {.uri = "/4"}},
    // Patterns that did not compile never match.
    {"BrokenRulePatternNeverMatches", "RewriteRule ( /x [L]\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/y"}},
    {"BrokenNegatedConditionHolds", "RewriteCond %{REQUEST_URI} !(\r\nRewriteRule ^/a$ /z", {.uri = "/a"},
     {.uri = "/z"}},
};

// The generator names each test after its row's name field; gtest needs these names unique and
// made of letters, digits and underscores, which every row here keeps.
INSTANTIATE_TEST_SUITE_P(Rewrite, EvalTest, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests that got round rules or reached the wrong file (every case here
// failed before): rules now see the path the file lookup sees, and hosts as
// browsers may spell them.
const std::string kDeny =
    "BeginRewrite localhost:8080\r\nRewriteRule ^/(bin|inc|vendor)/ - [F]\r\nRewriteRule /\\.ht - [F]\r\n"
    "RewriteRule ^/VERSION$ - [F]\r\nRewriteRule ^/secret/ - [F]";
// A front-controller set: index.php itself passes through unchanged with "-" and [L], and any
// other path that is neither a file nor a directory goes to /index.php.
const std::string kWordPress =
    "RewriteRule ^/index\\.php$ - [L]\r\nRewriteCond %{REQUEST_FILENAME} !-f\r\n"
    "RewriteCond %{REQUEST_FILENAME} !-d\r\nRewriteRule . /index.php [L]";
// physical is empty because a refused request is not checked against a file path; uri is left for
// Denied to fill in.
const Want kDenied = {.physical = "", .status = 403};

// The expected URI is the one the client sent, escapes and dot segments included, because the deny
// rules substitute "-" and so leave REQUEST_URI as it was.
Want Denied(const std::string& uri) {
    Want w = kDenied;
    w.uri = uri;
    return w;
}

// The first eight rows spell a denied path, or the block's host, another way: an escaped letter or
// dot, a doubled slash, a dot segment, an escaped slash, upper case, a trailing dot. Each must
// still reach the deny rules of the localhost:8080 block and end in 403. In the last row "%252e"
// decodes once to "%2e" in the file name, never to ".".
const EvalCase kAttackCases[] = {
    {"EscapedLetterInDeniedDirectory", kDeny, {.host = "localhost:8080", .uri = "/%62in/dwpage.php"},
     Denied("/%62in/dwpage.php")},
    {"EscapedDotOfHtaccess", kDeny, {.host = "localhost:8080", .uri = "/%2Ehtaccess"}, Denied("/%2Ehtaccess")},
    {"EscapedLetterOfDeniedFile", kDeny, {.host = "localhost:8080", .uri = "/VERSIO%4E"}, Denied("/VERSIO%4E")},
    {"DoubledSlash", kDeny, {.host = "localhost:8080", .uri = "//secret/key"}, Denied("//secret/key")},
    {"DotDotSegment", kDeny, {.host = "localhost:8080", .uri = "/pub/../secret/key"},
     Denied("/pub/../secret/key")},
    {"DotSegmentAndEscapedSlash", kDeny, {.host = "localhost:8080", .uri = "/./inc%2Fconfig.php"},
     Denied("/./inc%2Fconfig.php")},
    {"HostInUpperCase", kDeny, {.host = "LOCALHOST:8080", .uri = "/secret/key"}, Denied("/secret/key")},
    {"HostWithTrailingDot", kDeny, {.host = "localhost.:8080", .uri = "/secret/key"}, Denied("/secret/key")},
    // WordPress's own rules: "-" leaves the URI alone, and REQUEST_FILENAME
    // keeps files, directories and the front page out of index.php.
    {"DashKeepsTheUri", kWordPress, {.uri = "/index.php"}, {.uri = "/index.php"}},
    {"RequestFilenameKeepsFiles", kWordPress, {.uri = "/exists.html"}, {.uri = "/exists.html"}},
    {"RequestFilenameKeepsDirectories", kWordPress, {.uri = "/dir/"}, {.uri = "/dir/"}},
    {"RequestFilenameKeepsTheFrontPage", kWordPress, {.uri = "/"}, {.uri = "/"}},
    // Escapes in a rewritten path name the decoded file; the URI keeps them,
    // and what the client escaped is decoded once only.
    {"EscapesDecodedForTheFile", "RewriteRule ^/docs/(.*)$ /my%20files/$1", {.uri = "/docs/a%20b.txt"},
     {.uri = "/my%20files/a%20b.txt", .physical = DocRoot() + "/my files/a b.txt"}},
    {"NoSecondDecoding", "RewriteRule ^/docs/(.*)$ /my%20files/$1", {.uri = "/docs/%252e%252e/x"},
     {.uri = "/my%20files/%252e%252e/x", .physical = DocRoot() + "/my files/%2e%2e/x"}},
};

// These rows run through the same RequestAfterHook body as the rule table, under their own
// instantiation prefix.
INSTANTIATE_TEST_SUITE_P(Attacks, EvalTest, ::testing::ValuesIn(kAttackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns REQUEST_URI as it stands after the hooks, without cutting at '?'. Passing no Response
// drops what a finishing hook would send, and every caller uses it only where the request goes on.
std::string UriAfter(TestHost& host, const Req& req) {
    const host::Variables vars = host.VariablesAfterHooks(Make(req), nullptr);
    const std::string* v = vars.Find("REQUEST_URI");
    return v ? *v : "<unset>";
}

// Values at the size limits: 4095 bytes fit the variable buffer, 4096 do not
// (the header reads as missing, so empty); the substitution result stops at
// 10239 bytes.
TEST(RewriteLimits, VariableAndResultSizes) {
    // Three rules, each reached by its own path: /v inserts the long header, the c path repeats
    // its capture to pass the result limit, and /q puts the header on both sides of a '?'.
    Loaded m(RuleFile("RewriteRule ^/v$ /%{HTTP_X_LONG}\r\nRewriteRule ^/(c+)$ /$1$1$1$0$9\r\n"
                      "RewriteRule ^/q$ /%{HTTP_X_LONG}?%{HTTP_X_LONG}%{HTTP_X_LONG}"));
    ASSERT_NE(m.plugin, nullptr);
    // 4095 bytes is the largest value the variable buffer takes; one byte more makes the header
    // read as missing.
    const std::string fits(4095, 'v'), too_long(4096, 'v');
    EXPECT_EQ(UriAfter(m.host, {.uri = "/v", .extra = {{"HTTP_X_LONG", fits}}}), "/" + fits);
    // The header that is too long expands to nothing, so "/" followed by an empty value leaves
    // "/".
    EXPECT_EQ(UriAfter(m.host, {.uri = "/v", .extra = {{"HTTP_X_LONG", too_long}}}), "/");

    // Worked size: $1 is 4094 bytes, $0 the whole 4095-byte path and $9 empty, so the full
    // substitution would be 1 + 3 × 4094 + 4095 = 16378 bytes, which is cut to 10239.
    const std::string uri = "/" + std::string(4094, 'c');
    const std::string result = UriAfter(m.host, {.uri = uri});
    EXPECT_EQ(result.size(), 10239u);
    EXPECT_EQ(result, ("/" + std::string(3 * 4094, 'c') + uri).substr(0, 10239));

    // The query part past the cut is lost with the rest.
    Response response;
    // Worked size: the path is "/" plus 4095 bytes and the '?' adds one more, so 10239 − 4097 =
    // 6142 bytes of the two 4095-byte copies survive as the query. The incoming "in" is replaced
    // because the rule has no [QSA].
    host::Variables vars = m.host.VariablesAfterHooks(
        {Make({.uri = "/q", .query = "in", .extra = {{"HTTP_X_LONG", std::string(4095, 'q')}}})},
        &response);
    // URL holds the path alone, so it shows the part before the '?' intact even though the whole
    // result was cut.
    EXPECT_EQ(*vars.Find("URL"), "/" + std::string(4095, 'q'));
    EXPECT_EQ(vars.Find("QUERY_STRING")->size(), 10239u - 4097);
}

// A request handed to the plugin itself, not through the request hook, gets a finished 403 page
// naming the plugin; a rule file holding only RewriteEngine on is enough for the module to load.
TEST(RewriteModule, PluginProcAnswers403) {
    Loaded m(RuleFile("RewriteEngine on"));
    ASSERT_NE(m.plugin, nullptr);
    Response r = m.host.Send(Make({.uri = "/x.rw"}), m.plugin);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("<li>This is the rewrite plugin for Korva Web Server</li>"), std::string::npos);
}

// Loads through the underlying host without a plugins directory or rule file, since GetInfo is
// read without any rules. Name and description are GBK bytes and are converted to UTF-8 for
// comparison; version and author are ASCII and are compared as they are.
TEST(RewriteModule, InformationTextsAreGbk) {
    TestHost host;
    std::string error;
    host::Plugin* plugin = host.host().Load("korva_rewrite", TestHost::PluginPath("korva_rewrite"), &error);
    ASSERT_NE(plugin, nullptr) << error;
    std::string name, version, author, description;
    plugin->GetInfo(&name, &version, &author, &description);
    EXPECT_EQ(platform::GbkToUtf8(name), "URL 重写引擎");
    EXPECT_EQ(version, "1.0");
    EXPECT_EQ(author, "Oskel");
    EXPECT_EQ(platform::GbkToUtf8(description),
              "提供URL重写和伪静态的功能。兼容 Apache mod_rewrite 的基本规则。配置请参考 Rewrite.ini。");
    EXPECT_EQ(platform::Utf8ToGbk("URL 重写引擎"), name);  // really GBK, not UTF-8 passed through
}

// Every load fault: the one message, failed initialisation, no hook.
TEST(RewriteModule, UnloadableRuleFiles) {
    // Each case must produce exactly this line, once on standard error and once in the host log,
    // and nothing else.
    const std::string kMessage = "Unable to load rewrite configuration.";
    // prepare sets up the plugins directory before loading; for the "missing" case it leaves the
    // directory empty.
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
    };
    const Case cases[] = {
        {"missing", [](const TempDir&) {}},
        {"empty", [](const TempDir& d) { d.Write("Rewrite.ini", ""); }},
        {"nul first", [](const TempDir& d) { d.Write("Rewrite.ini", std::string("\0BeginRewrite a\r\n", 17)); }},
        {"directory", [](const TempDir& d) { fs::create_directory(d.path() / "Rewrite.ini"); }},
    };
    // Each case gets its own directory and host, so one case's log and call records never reach
    // the next; SCOPED_TRACE adds the case name to any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        TestHost host;
        ::testing::internal::CaptureStderr();
        // expect_init false tells the test host that initialisation is meant to fail here.
        host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string(), /*expect_init=*/false);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), kMessage + "\n");
        EXPECT_EQ(host.log(), std::vector<std::string>{kMessage});
        // No KV_REGISTER_HOOK call means no request hook is in place after the failed load.
        for (const auto& call : host.calls()) EXPECT_NE(call.code, KV_REGISTER_HOOK);
    }
}

// Faults go to the log and to standard error in file order, and the rules
// that were read stand.
TEST(RewriteModule, RuleFileFaultsAreReportedAndRulesStand) {
    TempDir dir;
    dir.Write("Rewrite.ini",
              "stray\r\nBeginRewrite alpha\r\nRewriteRule ( /x\r\nRewriteRule ^/a$ /b c d e\r\n"
              "RewriteRule ^/a$ /ok\r\n");
    TestHost host;
    ::testing::internal::CaptureStderr();
    host::Plugin* plugin = host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(plugin, nullptr);
    // The compile fault carries the host instead of a line number, and it comes after both line
    // faults even though its line is earlier.
    const std::vector<std::string> expected = {
        "Rewrite rules error: line 1, expect BeginRewrite.",
        "Rewrite rules error: line 4, too many parameters.",
        "Rewrite rules error: compile error: 8(Unmatched ( or \\() pattern: ( host: alpha",
    };
    EXPECT_EQ(host.log(), expected);
    EXPECT_EQ(err, expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
    // Exactly one request hook despite the faults, so the module is in place with the rules that
    // stood.
    int hooks = 0;
    for (const auto& call : host.calls())
        if (call.code == KV_REGISTER_HOOK && call.param == KV_HOOK_REQUEST) ++hooks;
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(UriAfter(host, {.uri = "/a"}), "/ok");
}

// A rule file as Linux editors write it (LF line ends) works, and what it
// cannot do is said once, at load, with its line: a variable no one answers
// and a pattern whose matching could hold a request for seconds.
TEST(RewriteModule, LfRuleFileAndLoadTimeReports) {
    TempDir dir;
    dir.Write("Rewrite.ini",
              "BeginRewrite alpha\nRewriteCond %{HTTP_X_ON} =1\nRewriteRule ^/a$ /b\n"
              "RewriteCond %{REQEST_URI} ^/c\nRewriteRule ^/c$ /d\n"
              "RewriteRule ^/slow/(.*)(.*)\\2\\1x$ /never\n");
    TestHost host;
    ::testing::internal::CaptureStderr();
    ASSERT_NE(host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string()), nullptr);
    ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> expected = {
        "Rewrite rules error: line 4, %{REQEST_URI} names no server variable and stays as written.",
        "Rewrite rules error: line 6, pattern ^/slow/(.*)(.*)\\2\\1x$ refused: a back-reference after a "
        "repetition, or in a pattern without '^', can take seconds to match.",
    };
    EXPECT_EQ(host.log(), expected);
    // With the header set to 1, /a goes to /b, so the LF file was parsed into working rules.
    EXPECT_EQ(UriAfter(host, {.uri = "/a", .extra = {{"HTTP_X_ON", "1"}}}), "/b");
    // The unknown reference stays as literal text, so the condition tests "%{REQEST_URI}" against
    // ^/c, which never matches, and /c is left alone.
    EXPECT_EQ(UriAfter(host, {.uri = "/c"}), "/c");
    // The refused pattern was dropped, so a 400-byte tail that would make such a pattern slow
    // leaves the path as it was sent.
    EXPECT_EQ(UriAfter(host, {.uri = "/slow/" + std::string(400, 'a')}), "/slow/" + std::string(400, 'a'));
    EXPECT_EQ(host.log(), expected);  // nothing more per request
}

// The rule file shipped in the server root loads without a fault; its block
// for the default site leaves requests alone.
TEST(RewriteModule, BundledRuleFileLoadsCleanly) {
    TestHost host;
    ::testing::internal::CaptureStderr();
    // KORVA_SOURCE_DIR comes from the build, so this test reads the shipped root/Plugins directory
    // itself instead of a temporary copy.
    host::Plugin* plugin = host.Load(TestHost::PluginPath("korva_rewrite"),
                                     std::string(KORVA_SOURCE_DIR) + "/root/Plugins");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(host.log().empty());
    // On the default site a missing file keeps its URI: its block rewrites nothing.
    EXPECT_EQ(UriAfter(host, {.host = "localhost:8080", .uri = "/missing"}), "/missing");
}

// The ready blocks of the shipped rule file, with their ';' removed as its
// comments tell: they load without a fault and do what they promise.
TEST(RewriteModule, ShippedReadyBlocksWork) {
    // Opened in binary, and getline drops only the '\n', so a CR at a line end stays and is
    // written back before the new '\n'.
    std::ifstream in(std::string(KORVA_SOURCE_DIR) + "/root/Plugins/Rewrite.ini", std::ios::binary);
    std::string file, line;
    while (std::getline(in, line)) {
        // Only lines opening with ";BeginRewrite", ";Rewrite" or ";EndRewrite" lose their ';'.
        // ";Rewrite" covers every directive starting with Rewrite, and other comment lines stay
        // comments.
        if (line.starts_with(";BeginRewrite") || line.starts_with(";Rewrite") || line.starts_with(";EndRewrite"))
            line.erase(0, 1);
        file += line + "\n";
    }
    TempDir dir;
    dir.Write("Rewrite.ini", file);
    TestHost host;
    ::testing::internal::CaptureStderr();
    ASSERT_NE(host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Even with the blocks uncommented, loading must leave standard error and the log empty.
    EXPECT_TRUE(host.log().empty());

    // Returns the status as text when a hook finished the request; otherwise path and query joined
    // by a '?' that is always added, so "/index.php?" means an empty query. REQUEST_URI is cut at
    // its first '?' because it may carry the query.
    auto after = [&](const std::string& site, const std::string& uri, const std::string& query = "") {
        Response response;
        const host::Variables vars =
            host.VariablesAfterHooks(Make({.host = site, .uri = uri, .query = query}), &response);
        if (response.finished) return std::to_string(response.status);
        const std::string now = *vars.Find("REQUEST_URI");
        return now.substr(0, now.find('?')) + "?" + *vars.Find("QUERY_STRING");
    };
    const std::string wp = "www.example.com", wiki = "wiki.example.com", mw = "mediawiki.example.com";
    EXPECT_EQ(after(wp, "/2024/01/hello/"), "/index.php?");
    EXPECT_EQ(after(wp, "/exists.html"), "/exists.html?");
    EXPECT_EQ(after(wp, "/"), "/?");
    EXPECT_EQ(after(wp, "/dir/"), "/dir/?");
    EXPECT_EQ(after(wp, "/index.php", "rest_route=/wp/v2/posts"), "/index.php?rest_route=/wp/v2/posts");
    // The wiki path moves into the id parameter of /doku.php; media and export paths map to their
    // own scripts, with the incoming query appended after the new one.
    EXPECT_EQ(after(wiki, "/wiki/syntax"), "/doku.php?id=wiki/syntax");
    EXPECT_EQ(after(wiki, "/"), "/doku.php?");
    EXPECT_EQ(after(wiki, "/_media/wiki:logo.png", "w=100"), "/lib/exe/fetch.php?media=wiki:logo.png&w=100");
    EXPECT_EQ(after(wiki, "/_export/raw/wiki:syntax"), "/doku.php?do=export_raw&id=wiki:syntax");
    EXPECT_EQ(after(wiki, "/start", "do=edit"), "/doku.php?id=start&do=edit");
    // "%64" is an escaped letter; with the doubled slash and the dot segment below, these rows
    // check that the shipped deny rules hold against other spellings too.
    EXPECT_EQ(after(wiki, "/%64ata/pages/start.txt"), "403");
    EXPECT_EQ(after(wiki, "/conf//local.php"), "403");
    EXPECT_EQ(after(wiki, "/inc/../.htaccess"), "403");
    // The incoming query stays on the rewritten path, /w/load.php is left as it is, and "/wikis"
    // is not taken for the /wiki prefix.
    EXPECT_EQ(after(mw, "/wiki/Main_Page", "action=edit"), "/w/index.php?action=edit");
    EXPECT_EQ(after(mw, "/wiki"), "/w/index.php?");
    EXPECT_EQ(after(mw, "/"), "/w/index.php?");
    EXPECT_EQ(after(mw, "/w/load.php", "lang=en"), "/w/load.php?lang=en");
    EXPECT_EQ(after(mw, "/wikis"), "/wikis?");
    const std::string laravel = "laravel.example.com", icinga = "icinga.example.com", pma = "pma.example.com";
    // A trailing slash is answered with a 301 redirect, as in the LaravelTrailingSlashRedirect
    // row; without the slash the request goes to the front controller with its query.
    EXPECT_EQ(after(laravel, "/posts/", "page=2"), "301");
    EXPECT_EQ(after(laravel, "/posts/1", "page=2"), "/index.php?page=2");
    EXPECT_EQ(after(laravel, "/exists.html"), "/exists.html?");
    EXPECT_EQ(after(laravel, "/dir/"), "/dir/?");
    EXPECT_EQ(after(icinga, "/icingaweb2/dashboard", "x=1"), "/icingaweb2/index.php?x=1");
    EXPECT_EQ(after(icinga, "/exists.html"), "/exists.html?");
    // The zero-byte file goes to the front controller, while the non-empty file and the link are
    // kept.
    EXPECT_EQ(after(icinga, "/empty.txt"), "/icingaweb2/index.php?");
    EXPECT_EQ(after(icinga, "/link.html"), "/link.html?");
    EXPECT_EQ(after(pma, "/phpmyadmin/libraries/x.php"), "403");
    // A host that has no ready block in the file is left alone.
    EXPECT_EQ(after("localhost:8080", "/missing"), "/missing?");
}

// The server is asked whether a block's host serves the request once per
// distinct host and request, after the exact match, and never without blocks.
TEST(RewriteModule, SameSiteAskedOncePerBlockHost) {
    // Counts the KV_SAME_SITE calls in the host's record of calls from the module.
    auto asked = [](TestHost& host) {
        int n = 0;
        for (const auto& call : host.calls()) n += call.code == KV_SAME_SITE;
        return n;
    };
    Loaded m(RuleFile("BeginRewrite a.example\r\nRewriteRule ^/1$ /2\r\nEndRewrite\r\n"
                      "BeginRewrite b.example\r\nRewriteRule ^/2$ /3\r\nEndRewrite\r\n"
                      "BeginRewrite B.Example.\r\nRewriteRule ^/3$ /4\r\nEndRewrite\r\n"
                      "BeginRewrite a.example\r\nRewriteRule ^/4$ /5\r\nEndRewrite"));
    ASSERT_NE(m.plugin, nullptr);
    // Clears the records made during load, so only the calls for the request are counted.
    m.host.ClearRecords();
    // Trace: A.example matches the a.example blocks exactly. b.example is asked once and both the
    // "b.example" and the "B.Example." blocks apply, since case and a trailing dot are ignored, so
    // /1 becomes /2, /3, /4 and /5 through the four blocks in file order.
    EXPECT_EQ(UriAfter(m.host, {.host = "A.example", .uri = "/1", .same_site = {"b.example"}}), "/5");
    EXPECT_EQ(asked(m.host), 1);  // b.example; a.example is the request's own
    m.host.ClearRecords();
    // No host serves this request alike, so each distinct block host, a.example and b.example, is
    // asked once, none applies and the path stays /1.
    EXPECT_EQ(UriAfter(m.host, {.host = "10.0.0.1", .uri = "/1"}), "/1");
    EXPECT_EQ(asked(m.host), 2);

    // A file holding only a comment line loads, unlike the empty file in UnloadableRuleFiles, and
    // has no block host to ask about.
    Loaded none("; no blocks\r\n");
    ASSERT_NE(none.plugin, nullptr);
    none.host.ClearRecords();
    EXPECT_EQ(UriAfter(none.host, {.uri = "/1"}), "/1");
    EXPECT_EQ(asked(none.host), 0);
}

// Many requests at once share the compiled patterns; each must get its own
// result (run under the thread sanitizer build as well).
TEST(RewriteModule, ConcurrentRequests) {
    // Two rules used by all threads at once: an internal rewrite whose result carries both groups
    // plus the appended query, and a 301 redirect.
    Loaded m(RuleFile("RewriteCond %{REQUEST_URI} !^/skip\r\nRewriteRule ^/item/([0-9]+)/([a-z]+)$ /p.php?id=$1&n=$2 [QSA,L]\r\n"
                      "RewriteRule ^/old/(.*)$ /new/$1 [R=301]"));
    ASSERT_NE(m.plugin, nullptr);
    // Counts mismatches across threads; the atomic keeps the counter itself free of a data race.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // 8 threads of 200 iterations each, with two requests per iteration.
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes while the threads run;
        // everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Ids are distinct across threads because i stays below 1000: thread 3 at
                // iteration 7 uses 3007 and must get back "id=3007&n=abc&t=3007".
                const std::string id = std::to_string(t * 1000 + i);
                Response r;
                host::Variables v = m.host.VariablesAfterHooks(
                    Make({.uri = "/item/" + id + "/abc", .query = "t=" + id}), &r);
                if (*v.Find("URL") != "/p.php" || *v.Find("QUERY_STRING") != "id=" + id + "&n=abc&t=" + id)
                    ++wrong;
                // Reuses r for the redirect, whose status and Location must name this iteration's
                // own id.
                m.host.VariablesAfterHooks(Make({.uri = "/old/" + id}), &r);
                if (r.status != 301 || r.Header("Location") != "/new/" + id) ++wrong;
            }
        });
    }
    // Every thread is joined before the counter is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korva::rewrite
