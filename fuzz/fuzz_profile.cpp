// libFuzzer target: profile (INI) files read, written and read back.
//
// Input: the file's bytes, then after the last NUL a write request
//   <op><section>\x01<key>\x01<value>
// where op 'd' deletes the key, 'D' the section and anything else sets the
// value. After the write, the file read back must give the written value
// for that key (as the reader trims and unquotes it), and every other value
// that was visible before must read exactly as before. A refused write must
// leave the file byte for byte as it was.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/profile.h"
#include "platform/strings.h"

namespace {

namespace profile = korva::platform::profile;
using korva::platform::EqualsNoCase;

[[noreturn]] void Fail() { __builtin_trap(); }

std::string g_file;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every visible value: (section, key) in lower case -> value, first of each
// name winning as it does for readers.
using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

Snapshot Take(const profile::Document& doc) {
    Snapshot out;
    for (const std::string& section : doc.SectionNames()) {
        for (const std::string& key : doc.KeyNames(section)) {
            std::optional<std::string> v = doc.Find(section, key);
            if (!v) Fail();  // listed but not found
            out.emplace(std::make_pair(Lower(section), Lower(key)), *v);
        }
        // The section listing agrees with the single-key reads.
        for (const auto& [key, value] : doc.Section(section)) {
            std::optional<std::string> v = doc.Find(section, key);
            if (!v || (Unquote(value) != *v && out.count({Lower(section), Lower(key)}) == 0)) Fail();
        }
    }
    return out;
}

void WriteFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail();
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) Fail();
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

std::string ReadFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Writes flush to disk; memory-backed storage keeps the fuzzer fast.
    char tmpl[] = "/dev/shm/korva-fuzz-profile-XXXXXX";
    char tmpl2[] = "/tmp/korva-fuzz-profile-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) dir = ::mkdtemp(tmpl2);
    if (!dir) Fail();
    g_file = std::string(dir) + "/Fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.rfind('\0');
    const std::string_view text = nul == std::string_view::npos ? input : input.substr(0, nul);

    const profile::Document parsed = profile::Document::Parse(std::string(text));
    const Snapshot before = Take(parsed);
    if (nul == std::string_view::npos) return 0;

    std::string_view request = input.substr(nul + 1);
    if (request.empty()) return 0;
    const char op = request.front();
    request.remove_prefix(1);
    const std::size_t s1 = request.find('\x01');
    const std::string section(request.substr(0, s1));
    std::string key, value;
    if (s1 != std::string_view::npos) {
        const std::string_view rest = request.substr(s1 + 1);
        const std::size_t s2 = rest.find('\x01');
        key = std::string(rest.substr(0, s2));
        if (s2 != std::string_view::npos) value = std::string(rest.substr(s2 + 1));
    }

    WriteFile(g_file, text);
    // The file read from disk is the same document as the text parsed in memory.
    if (Take(profile::Document::Load(g_file)) != before) Fail();

    const char* key_arg = op == 'D' ? nullptr : key.c_str();
    const char* value_arg = op == 'd' || op == 'D' ? nullptr : value.c_str();
    const bool ok = profile::WriteString(g_file, section, key_arg, value_arg);
    const std::string after_text = ReadFile(g_file);
    if (!ok) {
        if (after_text != text) Fail();
        return 0;
    }
    const profile::Document after = profile::Document::Load(g_file);
    Snapshot expected = before;
    const std::string ls = Lower(Trim(section)), lk = Lower(Trim(key));
    if (op == 'D') {
        for (auto it = expected.begin(); it != expected.end();)
            it = it->first.first == ls ? expected.erase(it) : std::next(it);
        for (const std::string& s : after.SectionNames())
            if (EqualsNoCase(s, Trim(section))) Fail();
    } else if (op == 'd') {
        expected.erase({ls, lk});
        if (after.Find(section, key)) Fail();
    } else {
        expected[{ls, lk}] = std::string(Unquote(Trim(value)));
        std::optional<std::string> back = after.Find(section, key);
        if (!back || *back != Unquote(Trim(value))) Fail();
    }
    if (Take(after) != expected) Fail();
    return 0;
}
