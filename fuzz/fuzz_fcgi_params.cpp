// libFuzzer target: the FCGI_PARAMS stream a request sends, decoded again the
// way an application reads it. The input is an ALL_HTTP text (the header
// lines the host hands over); its entries plus a few standard variables are
// encoded, and decoding the records must give back exactly the pairs that
// went in, in order, with every record well formed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/fastcgi/params.h"
#include "plugins/fastcgi/records.h"

namespace {

using namespace korva::fcgi;
using Pairs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void Fail() { __builtin_trap(); }

// One length of a name-value pair; nothing when the bytes run out.
std::optional<std::size_t> ReadLength(std::string_view s, std::size_t* pos) {
    if (*pos >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[*pos]);
    if (b0 < 128) {
        ++*pos;
        return b0;
    }
    if (s.size() - *pos < 4) return std::nullopt;
    std::size_t n = b0 & 0x7F;
    for (int i = 1; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(s[*pos + i]);
    *pos += 4;
    return n;
}

// The pairs of a name-value byte string; nothing when it is malformed.
std::optional<Pairs> DecodePairs(std::string_view s) {
    Pairs out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto nl = ReadLength(s, &pos);
        if (!nl) return std::nullopt;
        auto vl = ReadLength(s, &pos);
        if (!vl) return std::nullopt;
        if (*nl > s.size() - pos || *vl > s.size() - pos - *nl) return std::nullopt;
        out.emplace_back(std::string(s.substr(pos, *nl)), std::string(s.substr(pos + *nl, *vl)));
        pos += *nl + *vl;
    }
    return out;
}

// The content of a FCGI_PARAMS stream of `id`, checking every record on the way.
std::string Reassemble(std::string_view wire, uint16_t id) {
    std::string content;
    bool ended = false;
    while (!wire.empty()) {
        if (ended || wire.size() < kHeaderSize) Fail();
        unsigned char raw[kHeaderSize];
        for (std::size_t i = 0; i < kHeaderSize; ++i) raw[i] = static_cast<unsigned char>(wire[i]);
        const RecordHeader h = DecodeHeader(raw);
        if (h.version != 1 || h.type != kParams || h.request_id != id) Fail();
        // Every record holds whole pairs: the application decodes each alone.
        if ((h.content_length + h.padding_length) % 8 != 0 || h.padding_length > 7) Fail();
        const std::size_t total = kHeaderSize + h.content_length + h.padding_length;
        if (wire.size() < total) Fail();
        for (std::size_t i = kHeaderSize + h.content_length; i < total; ++i)
            if (wire[i] != '\0') Fail();
        const std::string_view record = wire.substr(kHeaderSize, h.content_length);
        if (!DecodePairs(record)) Fail();
        content.append(record);
        if (h.content_length == 0) ended = true;
        wire.remove_prefix(total);
    }
    if (!ended) Fail();
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The raw input as one environment entry list, split at NULs: entries as
    // an application might see them, including ones without '='.
    std::vector<std::string> raw_entries;
    for (std::size_t pos = 0; pos <= input.size();) {
        std::size_t nul = input.find('\0', pos);
        if (nul == std::string_view::npos) nul = input.size();
        raw_entries.emplace_back(input.substr(pos, nul - pos));
        pos = nul + 1;
    }

    // The environment a request builds from the input as ALL_HTTP.
    const std::string all_http(input);
    const uint64_t content_length = ParseContentLength(input);
    VariableLookup lookup = [&](std::size_t index) -> std::optional<std::string_view> {
        const std::string_view n(kEnvironmentNames[index]);
        if (n == "ALL_HTTP") return all_http;
        if (n == "REQUEST_METHOD") return "POST";
        if (n == "QUERY_STRING") return input.substr(0, 16);
        return std::nullopt;
    };
    const std::vector<std::string> built = BuildEnvironment(lookup, content_length);

    for (const std::vector<std::string>* env : {static_cast<const std::vector<std::string>*>(&raw_entries), &built}) {
        Pairs expected;
        for (const std::string& e : *env) {
            const std::size_t eq = e.find('=');
            if (eq != std::string::npos) expected.emplace_back(e.substr(0, eq), e.substr(eq + 1));
        }
        const uint16_t id = static_cast<uint16_t>(size * 2654435761u) | 1;
        const std::string wire = EncodeParams(id, *env);
        const std::optional<Pairs> decoded = DecodePairs(Reassemble(wire, id));
        if (!decoded || *decoded != expected) Fail();
    }

    // Single pairs with lengths on both sides of the one-byte limit.
    if (size >= 2) {
        const std::size_t cut = data[0] % (size - 1) + 1;
        std::string one;
        AppendNameValue(&one, input.substr(1, cut - 1), input.substr(cut));
        std::optional<Pairs> back = DecodePairs(one);
        if (!back || back->size() != 1 || (*back)[0].first != input.substr(1, cut - 1) ||
            (*back)[0].second != input.substr(cut))
            Fail();
    }
    return 0;
}
