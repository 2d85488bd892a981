// korva_rewrite as the host sees it: the built library, loaded into the
// in-memory host with a rule file in a temporary plugins directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                ("korva-rewrite-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }

private:
    fs::path path_;
};

// A document root with one file and one directory, shared by the cases.
const std::string& DocRoot() {
    static const TempDir* dir = [] {
        auto* d = new TempDir;
        d->Write("exists.html", "x");
        fs::create_directory(d->path() / "dir");
        return d;
    }();
    static const std::string root = dir->path().string();
    return root;
}

// The module loaded with `rules` as its Rewrite.ini.
struct Loaded {
    explicit Loaded(const std::string& rules, bool expect_init = true) {
        dir.Write("Rewrite.ini", rules);
        plugin = host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string(), expect_init);
    }
    TempDir dir;
    TestHost host;
    host::Plugin* plugin = nullptr;
};

struct Req {
    std::string host = "alpha";
    std::string uri = "/";
    std::string query;
    std::vector<std::pair<std::string, std::string>> extra;
};

TestRequest Make(const Req& r) {
    TestRequest t;
    t.info.path = r.uri;
    t.info.query = r.query;
    t.info.document_root = DocRoot();
    t.info.headers = {{"Host", r.host}};
    // The host derives these from the request; set them exactly as written.
    t.extra_vars = {{"HTTP_HOST", r.host}, {"REQUEST_URI", r.uri}, {"QUERY_STRING", r.query}};
    for (const auto& v : r.extra) t.extra_vars.push_back(v);
    return t;
}

// What the request looks like after the hook. `status` 0: the hook let the
// request go on. A physical path "=" stands for DocRoot() + uri, "" for any.
struct Want {
    std::string uri;
    std::string query;
    std::string physical = "=";
    int status = 0;
    std::string location;
};

struct EvalCase {
    const char* name;
    std::string rules;  // lines joined with CR LF, inside "BeginRewrite alpha" unless they open a block
    Req req;
    Want want;
};

std::string RuleFile(const std::string& rules) {
    std::string text = rules.starts_with("BeginRewrite") ? "" : "BeginRewrite alpha\r\n";
    return text + rules + "\r\n";
}

void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class EvalTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvalTest, RequestAfterHook) {
    const EvalCase& c = GetParam();
    Loaded m(RuleFile(c.rules));
    ASSERT_NE(m.plugin, nullptr);
    Response response;
    host::Variables vars = m.host.VariablesAfterHooks(Make(c.req), &response);
    auto var = [&](const char* name) {
        const std::string* v = vars.Find(name);
        return v ? *v : std::string("<unset>");
    };
    // The path the rules left (REQUEST_URI goes on to carry the query).
    const std::string uri = var("REQUEST_URI");
    EXPECT_EQ(uri.substr(0, uri.find('?')), c.want.uri);
    EXPECT_EQ(var("QUERY_STRING"), c.want.query);
    const std::string physical = c.want.physical == "=" ? DocRoot() + c.want.uri : c.want.physical;
    if (!physical.empty()) {
        EXPECT_EQ(var("PATH_TRANSLATED"), physical);
    }
    EXPECT_EQ(response.finished, c.want.status != 0);
    EXPECT_EQ(response.status, c.want.status);
    EXPECT_EQ(response.Header("Location"), c.want.location);
    if (c.want.status == 403) {
        EXPECT_NE(response.body.find("<li>您无权访问此资源。</li>"), std::string::npos);
    }
    if (c.want.status == 410) {
        EXPECT_NE(response.body.find("<li>您请求的资源已经永久失效。</li>"), std::string::npos);
    }
}

const std::string kNotFile = "RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-f\r\nRewriteRule . /index.php [L]";
const std::string kNever = "RewriteCond %{QUERY_STRING} ^never$\r\n";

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
    {"NotFileKeepsExistingDirectory", kNotFile, {.uri = "/dir"}, {.uri = "/dir"}},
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
    {"CompareOperandSortsBefore", "RewriteCond %{QUERY_STRING} <m\r\nRewriteRule ^ /lt",
     {.uri = "/a", .query = "z"}, {.uri = "/lt", .query = "z"}},
    {"CompareOperandSortsAfter", "RewriteCond %{QUERY_STRING} <m\r\nRewriteRule ^ /lt",
     {.uri = "/a", .query = "a"}, {.uri = "/a", .query = "a"}},
    {"CompareGreaterUnsignedBytes", "RewriteCond %{QUERY_STRING} >a\r\nRewriteRule ^ /gt",
     {.uri = "/a", .query = "\xC0"}, {.uri = "/a", .query = "\xC0"}},
    // Conditions belong to the next rule only.
    {"ConditionsOnlyGuardNextRule", kNever + "RewriteRule ^/a$ /x\r\nRewriteRule ^/a$ /y", {.uri = "/a"},
     {.uri = "/y"}},
    {"ConditionsUsedUpByUnmatchedRule",
     kNever + "RewriteRule ^/zzz$ /x\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/y"}},
    {"SecondMatchingRuleWins", "RewriteRule ^/a$ /x\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/y"}},
    {"LastStopsAfterMatch", "RewriteRule ^/a$ /x [L]\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/x"}},
    {"LastWithFailingConditionsEnds", kNever + "RewriteRule ^/a$ /x [L]\r\nRewriteRule ^/a$ /y",
     {.uri = "/a"}, {.uri = "/a"}},
    {"LastWithoutMatchGoesOn", "RewriteRule ^/zzz$ /x [L]\r\nRewriteRule ^/a$ /y", {.uri = "/a"},
     {.uri = "/y"}},
    {"RulesMatchTheIncomingUri", "RewriteRule ^/a$ /b\r\nRewriteRule ^/b$ /c", {.uri = "/a"},
     {.uri = "/b"}},
    {"LookupsSeeValuesSetEarlier",
     "RewriteRule ^/a$ /b\r\nRewriteCond %{REQUEST_URI} ^/b$\r\nRewriteRule ^/a$ /c", {.uri = "/a"},
     {.uri = "/c"}},
    // Base.
    {"BaseBeforeRelative", "RewriteBase /blog/\r\nRewriteRule ^/a$ index.php", {.uri = "/a"},
     {.uri = "/blog/index.php"}},
    {"BaseReplacesLeadingSlash", "RewriteBase /blog/\r\nRewriteRule ^/a$ /index.php", {.uri = "/a"},
     {.uri = "/blog/index.php"}},
    {"NoBaseLeavesRelative", "RewriteRule ^/a$ index.php", {.uri = "/a"},
     {.uri = "index.php", .physical = DocRoot() + "index.php"}},
    // Back-references and the query.
    {"QueryFromSubstitution", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1", {.uri = "/item/42", .query = "a=b"},
     {.uri = "/new.php", .query = "id=42"}},
    {"QsaAppendsIncoming", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1 [QSA]",
     {.uri = "/item/42", .query = "a=b"}, {.uri = "/new.php", .query = "id=42&a=b"}},
    {"QsaWithoutNewQuery", "RewriteRule ^/item/([0-9]+)$ /new.php [QSA]", {.uri = "/item/42", .query = "a=b"},
     {.uri = "/new.php", .query = "a=b"}},
    {"QsaWithEmptyIncoming", "RewriteRule ^/item/([0-9]+)$ /new.php?id=$1 [QSA]", {.uri = "/item/42"},
     {.uri = "/new.php", .query = "id=42"}},
    {"TrailingQuestionMarkKeepsQuery", "RewriteRule ^/a$ /b.php?", {.uri = "/a", .query = "a=b"},
     {.uri = "/b.php", .query = "a=b"}},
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
    {"RedirectOtherCodesAreFound", "RewriteRule ^/a$ /x [R=303]", {.uri = "/a"},
     {.uri = "/a", .status = 302, .location = "/x"}},
    {"RedirectLastRFlagDecides", "RewriteRule ^/a$ /x [R=301,R]", {.uri = "/a"},
     {.uri = "/a", .status = 302, .location = "/x"}},
    {"RedirectUpperCaseSchemeNotRepaired", "RewriteRule ^/a$ HTTP://beta/x [R]", {.uri = "/a"},
     {.uri = "/a", .status = 302, .location = "HTTP:/beta/x"}},
    {"RedirectLocationWithoutQuery", "RewriteRule ^/a$ /x?k=1 [R]", {.uri = "/a", .query = "q"},
     {.uri = "/a", .query = "k=1", .status = 302, .location = "/x"}},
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
    // Spaces separate tokens, so blanks inside braces are tabs.
    {"UnknownBlankAndOpenReferencesStay", "RewriteRule ^/e$ /%{NOPE}/%{\tHTTP_HOST\t}/%{HTTP_HOST",
     {.uri = "/e"}, {.uri = "/%{NOPE}/%{\tHTTP_HOST\t}/%{HTTP_HOST"}},
    {"EmptyValueWithBlankReference", "RewriteRule ^/e$ /x%{\tQUERY_STRING}%{QUERY_STRING}y",
     {.uri = "/e"}, {.uri = "/x%{\tQUERY_STRING}y"}},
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
    // Patterns that did not compile never match.
    {"BrokenRulePatternNeverMatches", "RewriteRule ( /x [L]\r\nRewriteRule ^/a$ /y", {.uri = "/a"}, {.uri = "/y"}},
    {"BrokenNegatedConditionHolds", "RewriteCond %{REQUEST_URI} !(\r\nRewriteRule ^/a$ /z", {.uri = "/a"},
     {.uri = "/z"}},
};

INSTANTIATE_TEST_SUITE_P(Rewrite, EvalTest, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests that got round rules or reached the wrong file (every case here
// failed before): rules now see the path the file lookup sees, and hosts as
// browsers may spell them.
const std::string kDeny =
    "BeginRewrite localhost:8080\r\nRewriteRule ^/(bin|inc|vendor)/ - [F]\r\nRewriteRule /\\.ht - [F]\r\n"
    "RewriteRule ^/VERSION$ - [F]\r\nRewriteRule ^/secret/ - [F]";
const std::string kWordPress =
    "RewriteRule ^/index\\.php$ - [L]\r\nRewriteCond %{REQUEST_FILENAME} !-f\r\n"
    "RewriteCond %{REQUEST_FILENAME} !-d\r\nRewriteRule . /index.php [L]";
const Want kDenied = {.physical = "", .status = 403};

Want Denied(const std::string& uri) {
    Want w = kDenied;
    w.uri = uri;
    return w;
}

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

INSTANTIATE_TEST_SUITE_P(Attacks, EvalTest, ::testing::ValuesIn(kAttackCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string UriAfter(TestHost& host, const Req& req) {
    const host::Variables vars = host.VariablesAfterHooks(Make(req), nullptr);
    const std::string* v = vars.Find("REQUEST_URI");
    return v ? *v : "<unset>";
}

// Values at the size limits: 4095 bytes fit the variable buffer, 4096 do not
// (the reference stays); the substitution result stops at 10239 bytes.
TEST(RewriteLimits, VariableAndResultSizes) {
    Loaded m(RuleFile("RewriteRule ^/v$ /%{HTTP_X_LONG}\r\nRewriteRule ^/(c+)$ /$1$1$1$0$9\r\n"
                      "RewriteRule ^/q$ /%{HTTP_X_LONG}?%{HTTP_X_LONG}%{HTTP_X_LONG}"));
    ASSERT_NE(m.plugin, nullptr);
    const std::string fits(4095, 'v'), too_long(4096, 'v');
    EXPECT_EQ(UriAfter(m.host, {.uri = "/v", .extra = {{"HTTP_X_LONG", fits}}}), "/" + fits);
    EXPECT_EQ(UriAfter(m.host, {.uri = "/v", .extra = {{"HTTP_X_LONG", too_long}}}), "/%{HTTP_X_LONG}");

    const std::string uri = "/" + std::string(4094, 'c');
    const std::string result = UriAfter(m.host, {.uri = uri});
    EXPECT_EQ(result.size(), 10239u);
    EXPECT_EQ(result, ("/" + std::string(3 * 4094, 'c') + uri).substr(0, 10239));

    // The query part past the cut is lost with the rest.
    Response response;
    host::Variables vars = m.host.VariablesAfterHooks(
        {Make({.uri = "/q", .query = "in", .extra = {{"HTTP_X_LONG", std::string(4095, 'q')}}})},
        &response);
    EXPECT_EQ(*vars.Find("URL"), "/" + std::string(4095, 'q'));
    EXPECT_EQ(vars.Find("QUERY_STRING")->size(), 10239u - 4097);
}

TEST(RewriteModule, PluginProcAnswers403) {
    Loaded m(RuleFile("RewriteEngine on"));
    ASSERT_NE(m.plugin, nullptr);
    Response r = m.host.Send(Make({.uri = "/x.rw"}), m.plugin);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("<li>This is the rewrite plugin for Korva Web Server</li>"), std::string::npos);
}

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
    const std::string kMessage = "Unable to load rewrite configuration.";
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        TestHost host;
        ::testing::internal::CaptureStderr();
        host.Load(TestHost::PluginPath("korva_rewrite"), dir.path().string(), /*expect_init=*/false);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), kMessage + "\n");
        EXPECT_EQ(host.log(), std::vector<std::string>{kMessage});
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
    const std::vector<std::string> expected = {
        "Rewrite rules error: line 1, expect BeginRewrite.",
        "Rewrite rules error: line 4, too many parameters.",
        "Rewrite rules error: compile error: 8(Unmatched ( or \\() pattern: ( host: alpha",
    };
    EXPECT_EQ(host.log(), expected);
    EXPECT_EQ(err, expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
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
    EXPECT_EQ(UriAfter(host, {.uri = "/a", .extra = {{"HTTP_X_ON", "1"}}}), "/b");
    EXPECT_EQ(UriAfter(host, {.uri = "/c"}), "/c");
    EXPECT_EQ(UriAfter(host, {.uri = "/slow/" + std::string(400, 'a')}), "/slow/" + std::string(400, 'a'));
    EXPECT_EQ(host.log(), expected);  // nothing more per request
}

// The rule file shipped in the server root loads without a fault; its block
// for the default site leaves requests alone.
TEST(RewriteModule, BundledRuleFileLoadsCleanly) {
    TestHost host;
    ::testing::internal::CaptureStderr();
    host::Plugin* plugin = host.Load(TestHost::PluginPath("korva_rewrite"),
                                     std::string(KORVA_SOURCE_DIR) + "/root/Plugins");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(host.log().empty());
    EXPECT_EQ(UriAfter(host, {.host = "localhost:8080", .uri = "/missing"}), "/missing");
}

// The ready blocks of the shipped rule file, with their ';' removed as its
// comments tell: they load without a fault and do what they promise.
TEST(RewriteModule, ShippedReadyBlocksWork) {
    std::ifstream in(std::string(KORVA_SOURCE_DIR) + "/root/Plugins/Rewrite.ini", std::ios::binary);
    std::string file, line;
    while (std::getline(in, line)) {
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
    EXPECT_TRUE(host.log().empty());

    auto after = [&](const std::string& site, const std::string& uri, const std::string& query = "") {
        Response response;
        const host::Variables vars =
            host.VariablesAfterHooks(Make({.host = site, .uri = uri, .query = query}), &response);
        if (response.finished) return std::to_string(response.status);
        const std::string now = *vars.Find("REQUEST_URI");
        return now.substr(0, now.find('?')) + "?" + *vars.Find("QUERY_STRING");
    };
    const std::string wp = "www.example.com", wiki = "wiki.example.com";
    EXPECT_EQ(after(wp, "/2024/01/hello/"), "/index.php?");
    EXPECT_EQ(after(wp, "/exists.html"), "/exists.html?");
    EXPECT_EQ(after(wp, "/"), "/?");
    EXPECT_EQ(after(wp, "/dir/"), "/dir/?");
    EXPECT_EQ(after(wp, "/index.php", "rest_route=/wp/v2/posts"), "/index.php?rest_route=/wp/v2/posts");
    EXPECT_EQ(after(wiki, "/wiki/syntax"), "/doku.php?id=wiki/syntax");
    EXPECT_EQ(after(wiki, "/"), "/doku.php?");
    EXPECT_EQ(after(wiki, "/_media/wiki:logo.png", "w=100"), "/lib/exe/fetch.php?media=wiki:logo.png&w=100");
    EXPECT_EQ(after(wiki, "/_export/raw/wiki:syntax"), "/doku.php?do=export_raw&id=wiki:syntax");
    EXPECT_EQ(after(wiki, "/start", "do=edit"), "/doku.php?id=start&do=edit");
    EXPECT_EQ(after(wiki, "/%64ata/pages/start.txt"), "403");
    EXPECT_EQ(after(wiki, "/conf//local.php"), "403");
    EXPECT_EQ(after(wiki, "/inc/../.htaccess"), "403");
    EXPECT_EQ(after("localhost:8080", "/missing"), "/missing?");
}

// Many requests at once share the compiled patterns; each must get its own
// result (run under the thread sanitizer build as well).
TEST(RewriteModule, ConcurrentRequests) {
    Loaded m(RuleFile("RewriteCond %{REQUEST_URI} !^/skip\r\nRewriteRule ^/item/([0-9]+)/([a-z]+)$ /p.php?id=$1&n=$2 [QSA,L]\r\n"
                      "RewriteRule ^/old/(.*)$ /new/$1 [R=301]"));
    ASSERT_NE(m.plugin, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string id = std::to_string(t * 1000 + i);
                Response r;
                host::Variables v = m.host.VariablesAfterHooks(
                    Make({.uri = "/item/" + id + "/abc", .query = "t=" + id}), &r);
                if (*v.Find("URL") != "/p.php" || *v.Find("QUERY_STRING") != "id=" + id + "&n=abc&t=" + id)
                    ++wrong;
                m.host.VariablesAfterHooks(Make({.uri = "/old/" + id}), &r);
                if (r.status != 301 || r.Header("Location") != "/new/" + id) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korva::rewrite
