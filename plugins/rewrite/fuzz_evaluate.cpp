// libFuzzer target: a rule file and a request. Input: the rule file text, a
// NUL byte, then the request fields separated by 0x01 bytes: host, URI,
// query, document root, and any number of NAME=value variables. Checks the
// bounds and the shape of the host calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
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

    bool Lookup(const std::string& name, std::string* value) override {
        auto it = vars.find(name);
        if (it == vars.end() || it->second.size() >= kValueCapacity) return false;
        *value = it->second;
        return true;
    }
    // Deterministic stand-ins for the file system.
    bool FileExists(const std::string& path) override { return path.size() % 3 == 0; }
    bool IsDirectory(const std::string& path) override { return path.size() % 6 == 0; }

    void Perform(const HostCall& call) override {
        if (ended) std::abort();  // nothing after the answer
        switch (call.kind) {
            case HostCall::Kind::kSetValue:
                if (headers_sent) std::abort();
                if (call.param == KV_VALUE_REQUEST_URI && call.text.size() > kResultMax) std::abort();
                if (call.param == KV_VALUE_REQUEST_URI) vars["REQUEST_URI"] = call.text;
                if (call.param == KV_VALUE_QUERY_STRING) vars["QUERY_STRING"] = call.text;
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
                if (call.param != 403 && call.param != 410) std::abort();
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

    const int32_t result = Evaluate(rules, values, ctx);
    if (result != 0 && result != 1) std::abort();
    if ((result == 0) != (ctx.answers == 1)) std::abort();
    return 0;
}
