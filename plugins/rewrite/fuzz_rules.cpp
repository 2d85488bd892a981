// libFuzzer target: any bytes as a rule file. Parsing and compiling must
// neither crash nor leak, and every entry must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/rewrite/rules.h"

using namespace korva::rewrite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ParseResult parsed = ParseRules(text);
    CompileRules(parsed.entries, &parsed.messages);
    for (const auto& entry : parsed.entries) {
        // A block host is never empty, and only conditions carry tests.
        if (entry->host.empty()) std::abort();
        const bool tests = entry->fileTest || entry->dirTest || entry->compareTest || !entry->positive;
        if (tests && entry->kind != EntryKind::kCondition) std::abort();
        if (entry->matchable() && !entry->compiled) std::abort();
    }
    for (const auto& m : parsed.messages)
        if (!std::string_view(m).starts_with("Rewrite rules error: ")) std::abort();
    RuleSet rules(std::move(parsed.entries));
    return 0;
}
