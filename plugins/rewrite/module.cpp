// korva_rewrite: the four KVAPI entry points and the request hook. The rule
// set is built once in Korva_InitPlugin and only read until Korva_FreePlugin,
// so the hook runs on any number of host threads without a lock.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "kvapi.h"
#include "platform/paths.h"
#include "plugins/rewrite/evaluate.h"
#include "plugins/rewrite/rules.h"

namespace {

using namespace korva::rewrite;

// Information texts, GBK.
constexpr char kName[] = "URL \xD6\xD8\xD0\xB4\xD2\xFD\xC7\xE6";
constexpr char kVersion[] = "1.0";
constexpr char kAuthor[] = "Oskel";
constexpr char kDescription[] =
    "\xCC\xE1\xB9\xA9URL\xD6\xD8\xD0\xB4\xBA\xCD\xCE\xB1\xBE\xB2\xCC\xAC\xB5\xC4\xB9\xA6\xC4\xDC"
    "\xA1\xA3\xBC\xE6\xC8\xDD Apache mod_rewrite \xB5\xC4\xBB\xF9\xB1\xBE\xB9\xE6\xD4\xF2\xA1\xA3"
    "\xC5\xE4\xD6\xC3\xC7\xEB\xB2\xCE\xBF\xBC Rewrite.ini\xA1\xA3";

constexpr char kPluginProcFragment[] = "<li>This is the rewrite plugin for Korva Web Server</li>";
constexpr char kRuleFileName[] = "Rewrite.ini";
constexpr size_t kPathCapacity = 10240;  // with its NUL

// Set by Korva_InitPlugin before the hook is registered, cleared by
// Korva_FreePlugin after the host stopped calling it.
const RuleSet* g_rules = nullptr;

void Report(korva_server* s, const std::string& message) {
    const char* text = message.c_str();
    if (s && s->Service) s->Service(s, KV_LOG, 0, &text, 0);
    std::fprintf(stderr, "%s\n", text);
}

// One variable with a fixed 4096-byte buffer. A value that does not fit is
// not found (the host answers 0 and leaves an empty text).
bool ReadVariable(korva_server* s, const char* name, std::string* value) {
    char buffer[kValueCapacity];
    buffer[0] = '\0';
    uint32_t size = sizeof buffer;
    const bool found = s->GetVariable && s->GetVariable(s, name, buffer, &size) != 0;
    buffer[sizeof buffer - 1] = '\0';
    value->assign(found ? buffer : "");
    return found;
}

class HostContext final : public RequestContext {
public:
    explicit HostContext(korva_server* s) : s_(s) {}

    bool Lookup(const std::string& name, std::string* value) override {
        if (!ReadVariable(s_, name.c_str(), value)) return false;
        // As in Apache rule sets, %{REQUEST_URI} is the path alone.
        if (name == "REQUEST_URI") value->resize(std::min(value->size(), value->find('?')));
        return true;
    }
    bool TestFile(FileTest test, const std::string& path) override {
        if (path.empty()) return false;
        struct stat st {};
        if (test == FileTest::kLink) return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (::stat(path.c_str(), &st) != 0) return false;
        switch (test) {
            case FileTest::kRegular: return S_ISREG(st.st_mode);
            case FileTest::kNonEmpty: return S_ISREG(st.st_mode) && st.st_size > 0;
            case FileTest::kDirectory: return S_ISDIR(st.st_mode);
            case FileTest::kExecutable: return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
            case FileTest::kLink: break;
        }
        return false;
    }
    bool SameSite(const std::string& host) override {
        if (!s_->Service) return false;
        const char* text = host.c_str();
        return s_->Service(s_, KV_SAME_SITE, 0, &text, 0) == 1;
    }

    void Perform(const HostCall& call) override {
        if (!s_->Service) return;
        const char* text = call.text.c_str();
        switch (call.kind) {
            case HostCall::Kind::kSetValue:
                s_->Service(s_, KV_SET_REQUEST_VALUE, call.param, &text, 0);
                break;
            case HostCall::Kind::kSendHeaders:
                s_->Service(s_, KV_SEND_HEADERS, 0, &text, 0);
                break;
            case HostCall::Kind::kEndRequest:
                s_->Service(s_, KV_END_REQUEST, 0, nullptr, 0);
                break;
            case HostCall::Kind::kSendError:
                s_->Service(s_, KV_SEND_ERROR, call.param, &text, 0);
                break;
        }
    }

private:
    korva_server* s_;
};

int32_t RequestHook(korva_server* s, int32_t kind) {
    if ((kind & 0xFFFF) != KV_HOOK_REQUEST) return 1;
    const RuleSet* rules = g_rules;
    if (!rules || !s) return 1;
    try {
        RequestValues values;
        ReadVariable(s, "HTTP_HOST", &values.host);
        ReadVariable(s, "QUERY_STRING", &values.query);
        ReadVariable(s, "REQUEST_URI", &values.uri);
        // Rules match the path; the query has its own variable.
        values.uri.resize(std::min(values.uri.size(), values.uri.find('?')));
        ReadVariable(s, "DOCUMENT_ROOT", &values.document_root);
        HostContext ctx(s);
        return Evaluate(*rules, values, ctx);
    } catch (...) {
        // Out of memory: leave the request to the host as it stands.
        return 1;
    }
}

// The rule file's path: the current directory (which the host set to the
// plugins directory) and the file name, within the path buffer's size.
bool RuleFilePath(std::string* path) {
    const std::string cwd = korva::platform::CurrentDirectory();
    if (cwd.empty()) return false;
    *path = korva::platform::JoinPath(cwd, kRuleFileName);
    return path->size() < kPathCapacity;
}

}  // namespace

extern "C" {

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char** lpszPluginName, char** lpszVersion,
                                                   char** lpszAuthor, char** lpszDescription) {
    if (lpszPluginName) *lpszPluginName = const_cast<char*>(kName);
    if (lpszVersion) *lpszVersion = const_cast<char*>(kVersion);
    if (lpszAuthor) *lpszAuthor = const_cast<char*>(kAuthor);
    if (lpszDescription) *lpszDescription = const_cast<char*>(kDescription);
}

KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char* /*lpszVersion*/, korva_server* s) {
    try {
        delete g_rules;
        g_rules = nullptr;

        std::string path;
        std::optional<std::string> file;
        if (RuleFilePath(&path)) file = ReadWholeFile(path);
        std::string_view text = file ? std::string_view(*file) : std::string_view();
        text = text.substr(0, text.find('\0'));
        if (text.empty()) {
            Report(s, "Unable to load rewrite configuration.");
            return 0;
        }

        ParseResult parsed = ParseRules(text);
        CompileRules(parsed.entries, &parsed.messages);
        for (const std::string& message : parsed.messages) Report(s, message);
        g_rules = new RuleSet(std::move(parsed.entries));

        KV_REQUEST_HOOK_FN hook = &RequestHook;
        if (s && s->Service) s->Service(s, KV_REGISTER_HOOK, KV_HOOK_REQUEST, &hook, 0);
        return 1;
    } catch (...) {
        return 0;
    }
}

KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server* s) {
    const char* fragment = kPluginProcFragment;
    if (s && s->Service) s->Service(s, KV_SEND_ERROR, 403, &fragment, 0);
    return 1;
}

KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void) {
    delete g_rules;
    g_rules = nullptr;
}

}  // extern "C"
