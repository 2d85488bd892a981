// libFuzzer target: a rule file and a request. Input: the rule file text, a
// NUL byte, then the request fields separated by 0x01 bytes: host, URI,
// query, document root, and any number of NAME=value variables. Checks the
// bounds and the shape of the host calls, that the path rules match is
// normalised, that the physical path never leaves the document root, and,
// for rule files without %{NAME}, that another spelling of the same path
// and host (an escaped letter, a doubled '/', upper case) is treated alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "kvapi.h"
#include "plugins/rewrite/evaluate.h"
#include "plugins/rewrite/rules.h"

using namespace korva::rewrite;

namespace {

class FakeRequest final : public RequestContext {
public:
    std::map<std::string, std::string> vars;
    int answers = 0;
    bool headers_sent = false;
    bool ended = false;
    std::string document_root;
    std::vector<std::pair<int, std::string>> calls;  // kind * 1000 + param, text

    bool Lookup(const std::string& name, std::string* value) override {
        auto it = vars.find(name);
        if (it == vars.end() || it->second.size() >= kValueCapacity) return false;
        *value = it->second;
        return true;
    }
    // Deterministic stand-ins for the file system.
    bool TestFile(FileTest test, const std::string& path) override {
        const size_t n = path.size();
        switch (test) {
            case FileTest::kRegular: return n % 3 == 0 && n % 6 != 0;
            case FileTest::kNonEmpty: return n % 3 == 0 && n % 6 != 0 && n % 2 == 1;
            case FileTest::kDirectory: return n % 6 == 0;
            case FileTest::kLink: return n % 5 == 0;
            case FileTest::kExecutable: return n % 7 == 0;
        }
        return false;
    }
    // Sites by the host's normalised length: spellings of one host agree.
    std::string site_host;
    bool SameSite(const std::string& host) override {
        ++same_site_calls;
        return NormalizeHost(host).size() % 3 == NormalizeHost(site_host).size() % 3;
    }
    int same_site_calls = 0;

    void Perform(const HostCall& call) override {
        if (ended) std::abort();  // nothing after the answer
        calls.emplace_back(static_cast<int>(call.kind) * 1000 + call.param, call.text);
        if (call.kind == HostCall::Kind::kSetValue && call.param == KV_VALUE_PHYSICAL_PATH) {
            // Inside the document root, whatever the rule and the request.
            if (call.text.compare(0, document_root.size(), document_root) != 0) std::abort();
            long depth = 0;
            for (std::string_view segment : Split(std::string_view(call.text).substr(document_root.size()), "/")) {
                if (segment == "..") {
                    if (--depth < 0) std::abort();
                } else if (!segment.empty() && segment != ".") {
                    ++depth;
                }
            }
        }
        switch (call.kind) {
            case HostCall::Kind::kSetValue:
                if (headers_sent) std::abort();
                if (call.param == KV_VALUE_REQUEST_URI && call.text.size() > kResultMax) std::abort();
                if (call.param == KV_VALUE_REQUEST_URI) vars["REQUEST_URI"] = call.text;
                if (call.param == KV_VALUE_QUERY_STRING) vars["QUERY_STRING"] = call.text;
                if (call.param == KV_VALUE_ENVIRONMENT) {
                    // "NAME=VALUE" or "NAME"; a name is never empty and holds no '='.
                    const size_t eq = call.text.find('=');
                    if (eq == 0 || call.text.empty()) std::abort();
                    if (eq == std::string::npos)
                        vars.erase("ENV:" + call.text);
                    else
                        vars["ENV:" + call.text.substr(0, eq)] = call.text.substr(eq + 1);
                }
                break;
            case HostCall::Kind::kSendHeaders:
                if (headers_sent) std::abort();
                if (call.text.find('\n') != call.text.rfind('\n')) std::abort();  // one break: the Status line's
                headers_sent = true;
                break;
            case HostCall::Kind::kEndRequest:
                if (!headers_sent) std::abort();
                ended = true;
                ++answers;
                break;
            case HostCall::Kind::kSendError:
                if (call.param < 400 || call.param > 599) std::abort();
                ended = true;
                ++answers;
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view file = input.substr(0, nul);
    const std::string_view request = nul == std::string_view::npos ? "" : input.substr(nul + 1);

    ParseResult parsed = ParseRules(file);
    CompileRules(parsed.entries, nullptr);
    const RuleSet rules(std::move(parsed.entries));

    RequestValues values;
    FakeRequest ctx;
    std::string* fields[] = {&values.host, &values.uri, &values.query, &values.document_root};
    size_t index = 0;
    for (std::string_view field : Split(request, "\x01")) {
        // Values come from C strings of at most 4095 bytes.
        field = field.substr(0, std::min(field.find('\0'), kValueCapacity - 1));
        if (index < 4) {
            fields[index++]->assign(field);
        } else if (size_t eq = field.find('='); eq != std::string_view::npos) {
            ctx.vars[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
        }
    }
    ctx.vars.emplace("HTTP_HOST", values.host);
    ctx.vars.emplace("REQUEST_URI", values.uri);
    ctx.vars.emplace("QUERY_STRING", values.query);
    ctx.vars.emplace("DOCUMENT_ROOT", values.document_root);
    ctx.document_root = values.document_root;
    ctx.site_host = values.host;
    const std::map<std::string, std::string> vars = ctx.vars;

    // The path rules match: decoded, without "//", "." or "..".
    if (const std::optional<std::string> path = NormalizePath(values.uri)) {
        if (path->find('\0') != std::string::npos) std::abort();
        if (!path->empty() && (*path)[0] == '/') {
            if (path->find("//") != std::string::npos) std::abort();
            for (std::string_view segment : Split(*path, "/"))
                if (segment == "." || segment == "..") std::abort();
        }
    }

    const int32_t result = Evaluate(rules, values, ctx);
    if (result != 0 && result != 1) std::abort();
    if ((result == 0) != (ctx.answers == 1)) std::abort();
    // The server is asked about each block host at most once.
    if (static_cast<size_t>(ctx.same_site_calls) > rules.hosts().size()) std::abort();

    // Another spelling of the same request: host in upper case, the path
    // with a doubled leading '/' and its first letter escaped.
    if (file.find("%{") == std::string_view::npos && !values.uri.empty() && values.uri[0] == '/') {
        RequestValues other = values;
        for (char& c : other.host)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        other.uri = "/" + values.uri;
        const size_t q = other.uri.find('?');
        for (size_t i = 0; i < other.uri.size() && i < q; ++i) {
            const char c = other.uri[i];
            if (c == '%') {  // an escape's own digits are not letters of the path
                i += 2;
                continue;
            }
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                const std::string escape = {'%', kHex[(c >> 4) & 15], kHex[c & 15]};
                other.uri.replace(i, 1, escape);
                break;
            }
        }
        FakeRequest again;
        again.vars = vars;
        again.document_root = values.document_root;
        again.site_host = other.host;
        if (Evaluate(rules, other, again) != result || again.calls != ctx.calls) std::abort();
    }
    return 0;
}
