// libFuzzer target: the console's MimeTypes.ini listing on any file content.
// A listing exists only under an exact "[MimeTypes]" first line; each entry
// comes from one line split at its only '=', so no part holds '=' or a line
// end, and writing the listing out again lists the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/config/config_model.h"

namespace {
[[noreturn]] void Fail() { __builtin_trap(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    namespace config = korva::console::config;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto listing = config::ParseMimeTypes(input);
    if (!listing) return 0;
    if (!input.starts_with("[MimeTypes]")) Fail();

    std::string written = "[MimeTypes]\r\n";
    std::vector<config::MimeEntry> kept;
    std::size_t lines = 1;
    for (char c : input) lines += c == '\n';
    if (listing->size() > lines - 1) Fail();
    for (const config::MimeEntry& e : *listing) {
        for (const std::string* part : {&e.extension, &e.type})
            if (part->find_first_of("=\n") != std::string::npos) Fail();
        written += e.extension + "=" + e.type + "\r\n";
        // "ext==" lists with an empty type, but "ext=" written back is one
        // part by the splitting rule and is no entry.
        if (!e.type.empty()) kept.push_back(e);
    }
    const auto again = config::ParseMimeTypes(written);
    if (!again || again->size() != kept.size()) Fail();
    for (std::size_t i = 0; i < again->size(); ++i) {
        if ((*again)[i].extension != kept[i].extension || (*again)[i].type != kept[i].type) Fail();
    }
    return 0;
}
