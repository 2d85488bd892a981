#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/strings.h"

namespace korva::platform::profile {

namespace {

// Windows trims every byte up to the space as a blank (tabs, CR, the DOS
// end-of-file mark 0x1A, and NULs of a damaged file alike).
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

std::string Cut(std::string_view s, std::size_t capacity) {
    if (capacity == 0) return {};
    if (capacity != kUnlimited && s.size() > capacity - 1) s = s.substr(0, capacity - 1);
    return std::string(s);
}

enum class Kind { kBlank, kComment, kSection, kKey, kOther };

}  // namespace

struct Document::Impl {
    struct Line {
        std::size_t begin = 0;  // first byte of the line
        std::size_t end = 0;    // one past its last byte, the '\n' excluded
        std::size_t next = 0;   // first byte of the following line
        Kind kind = Kind::kOther;
        // For sections and keys: the trimmed name; for keys the trimmed value.
        std::size_t name_pos = 0, name_len = 0;
        std::size_t value_pos = 0, value_len = 0;
    };
    struct SectionRange {
        std::size_t header = 0;  // line index of "[name]"
        std::size_t end = 0;     // line index one past the section's last line
    };

    std::string text;
    std::vector<Line> lines;
    std::vector<SectionRange> sections;

    std::string_view Name(const Line& l) const {
        return std::string_view(text).substr(l.name_pos, l.name_len);
    }
    std::string_view Value(const Line& l) const {
        return std::string_view(text).substr(l.value_pos, l.value_len);
    }

    void Build();
    // The first section of that name wins, as with the Windows functions.
    const SectionRange* FindSection(std::string_view name) const;
    const Line* FindKey(const SectionRange& s, std::string_view key) const;
};

void Document::Impl::Build() {
    const std::string_view all(text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        Line l;
        l.begin = pos;
        const std::size_t nl = all.find('\n', pos);
        l.end = nl == std::string_view::npos ? all.size() : nl;
        l.next = nl == std::string_view::npos ? all.size() : nl + 1;
        pos = l.next;

        const std::string_view raw = all.substr(l.begin, l.end - l.begin);
        const std::string_view body = Trim(raw);
        const std::size_t body_pos = body.empty() ? l.begin : static_cast<std::size_t>(body.data() - all.data());
        auto set_name = [&](std::string_view n) {
            l.name_pos = static_cast<std::size_t>(n.data() - all.data());
            l.name_len = n.size();
        };
        if (body.empty()) {
            l.kind = Kind::kBlank;
        } else if (body.front() == ';') {
            l.kind = Kind::kComment;
        } else if (body.front() == '[' && body.rfind(']') != std::string_view::npos) {
            l.kind = Kind::kSection;
            set_name(Trim(body.substr(1, body.rfind(']') - 1)));
        } else if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
            l.kind = Kind::kKey;
            set_name(Trim(body.substr(0, eq)));
            const std::string_view v = Trim(body.substr(eq + 1));
            l.value_pos = v.empty() ? body_pos + eq + 1 : static_cast<std::size_t>(v.data() - all.data());
            l.value_len = v.size();
        } else {
            // A line without '=' is neither a key nor a value: never found,
            // never listed, kept as it is by writes.
            l.kind = Kind::kOther;
        }
        if (l.kind == Kind::kSection) {
            if (!sections.empty()) sections.back().end = lines.size();
            sections.push_back({lines.size(), 0});
        }
        lines.push_back(l);
    }
    if (!sections.empty()) sections.back().end = lines.size();
}

const Document::Impl::SectionRange* Document::Impl::FindSection(std::string_view name) const {
    name = Trim(name);
    for (const SectionRange& s : sections) {
        if (EqualsNoCase(Name(lines[s.header]), name)) return &s;
    }
    return nullptr;
}

const Document::Impl::Line* Document::Impl::FindKey(const SectionRange& s,
                                                    std::string_view key) const {
    key = Trim(key);
    for (std::size_t i = s.header + 1; i < s.end; ++i) {
        const Line& l = lines[i];
        if (l.kind == Kind::kKey && EqualsNoCase(Name(l), key)) return &l;
    }
    return nullptr;
}

namespace {

// Reads a regular file whole. Anything else (a directory, a FIFO that would
// block, a device) counts as no file: errno is set and nothing is returned.
std::optional<std::string> ReadWhole(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = e;
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            errno = e;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

int ParseLeadingInt(std::string_view v) {
    std::size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-n);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

Document::Document() : impl_(std::make_shared<const Impl>()) {}
Document::Document(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Document Document::Parse(std::string content) {
    auto impl = std::make_shared<Impl>();
    impl->text = std::move(content);
    impl->Build();
    return Document(std::move(impl));
}

Document Document::Load(const std::string& file) {
    std::optional<std::string> content = ReadWhole(file);
    return content ? Parse(std::move(*content)) : Document();
}

std::optional<std::string> Document::Find(std::string_view section, std::string_view key) const {
    const Impl::SectionRange* s = impl_->FindSection(section);
    if (!s) return std::nullopt;
    const Impl::Line* l = impl_->FindKey(*s, key);
    if (!l) return std::nullopt;
    return std::string(Unquote(impl_->Value(*l)));
}

std::string Document::GetString(std::string_view section, std::string_view key,
                                std::string_view def, std::size_t capacity) const {
    if (std::optional<std::string> v = Find(section, key)) return Cut(*v, capacity);
    // Windows drops trailing blanks of the default.
    while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
    return Cut(def, capacity);
}

int Document::GetInt(std::string_view section, std::string_view key, int def) const {
    std::optional<std::string> v = Find(section, key);
    if (!v || v->empty()) return def;
    return ParseLeadingInt(*v);
}

std::vector<std::string> Document::KeyNames(std::string_view section) const {
    std::vector<std::string> out;
    if (const Impl::SectionRange* s = impl_->FindSection(section)) {
        for (std::size_t i = s->header + 1; i < s->end; ++i) {
            const Impl::Line& l = impl_->lines[i];
            if (l.kind == Kind::kKey) out.emplace_back(impl_->Name(l));
        }
    }
    return out;
}

std::vector<std::string> Document::SectionNames() const {
    std::vector<std::string> out;
    for (const Impl::SectionRange& s : impl_->sections) {
        out.emplace_back(impl_->Name(impl_->lines[s.header]));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Document::Section(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (const Impl::SectionRange* s = impl_->FindSection(section)) {
        for (std::size_t i = s->header + 1; i < s->end; ++i) {
            const Impl::Line& l = impl_->lines[i];
            if (l.kind == Kind::kKey) out.emplace_back(impl_->Name(l), impl_->Value(l));
        }
    }
    return out;
}

std::string GetString(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view def, std::size_t capacity) {
    return Document::Load(file).GetString(section, key, def, capacity);
}

int GetInt(const std::string& file, std::string_view section, std::string_view key, int def) {
    return Document::Load(file).GetInt(section, key, def);
}

std::vector<std::string> KeyNames(const std::string& file, std::string_view section) {
    return Document::Load(file).KeyNames(section);
}

std::vector<std::string> SectionNames(const std::string& file) {
    return Document::Load(file).SectionNames();
}

std::vector<std::pair<std::string, std::string>> Section(const std::string& file,
                                                         std::string_view section) {
    return Document::Load(file).Section(section);
}

// ---------------------------------------------------------------- writing

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool HasLineBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names and values that a file could not give back as written are refused:
// a line break would start a new line (a new key, a new section), '=' in a
// key would move the split, and a key that opens with '[' or ';' would read
// as a section or a comment.
bool ValidRequest(std::string_view section, const char* key, const char* value) {
    if (HasLineBreak(section)) return false;
    if (key) {
        const std::string_view k = Trim(key);
        if (HasLineBreak(k) || k.find('=') != std::string_view::npos) return false;
        if (!k.empty() && (k.front() == '[' || k.front() == ';')) return false;
    }
    if (value && HasLineBreak(value)) return false;
    return true;
}

// The edited text, or nothing when the edit changes nothing.
std::optional<std::string> Edit(const Document::Impl& doc, std::string_view section,
                                const char* key, const char* value) {
    const std::string_view text(doc.text);
    using Line = Document::Impl::Line;
    using Range = Document::Impl::SectionRange;

    if (!key) {  // every section of that name goes, header to last line
        std::string out;
        std::size_t copied = 0;
        bool changed = false;
        const std::string_view name = Trim(section);
        for (const Range& s : doc.sections) {
            if (!EqualsNoCase(doc.Name(doc.lines[s.header]), name)) continue;
            const std::size_t from = doc.lines[s.header].begin;
            std::size_t end = s.end;
            if (end < doc.lines.size()) {
                // Comments and blank lines just above the next header speak
                // of that section: they stay.
                while (end > s.header + 1 && (doc.lines[end - 1].kind == Kind::kComment ||
                                              doc.lines[end - 1].kind == Kind::kBlank)) {
                    --end;
                }
            }
            const std::size_t to = end < doc.lines.size() ? doc.lines[end].begin : text.size();
            out.append(text.substr(copied, from - copied));
            copied = to;
            changed = true;
        }
        if (!changed) return std::nullopt;
        out.append(text.substr(copied));
        return out;
    }

    const std::string_view k = Trim(key);
    const Range* s = doc.FindSection(section);
    if (!value) {  // every line of that key in the section goes
        if (!s) return std::nullopt;
        std::string out;
        std::size_t copied = 0;
        bool changed = false;
        for (std::size_t i = s->header + 1; i < s->end; ++i) {
            const Line& l = doc.lines[i];
            if (l.kind != Kind::kKey || !EqualsNoCase(doc.Name(l), k)) continue;
            out.append(text.substr(copied, l.begin - copied));
            copied = l.next;
            changed = true;
        }
        if (!changed) return std::nullopt;
        out.append(text.substr(copied));
        return out;
    }

    std::string out;
    if (!s) {  // a new section at the end of the file
        out.append(text);
        if (!out.empty() && out.back() != '\n') out.append(kCrlf);
        out.append("[").append(Trim(section)).append("]").append(kCrlf);
        out.append(k).append("=").append(value).append(kCrlf);
        return out;
    }
    if (const Line* l = doc.FindKey(*s, k)) {  // the key's line is rewritten in place
        std::string line;
        line.append(doc.Name(*l)).append("=").append(value).append(kCrlf);
        if (text.substr(l->begin, l->next - l->begin) == line) return std::nullopt;
        out.append(text.substr(0, l->begin)).append(line).append(text.substr(l->next));
        return out;
    }
    // A new key goes after the section's last line that is not blank, so
    // that blank lines keep separating it from the next section.
    std::size_t last = s->header;
    for (std::size_t i = s->header + 1; i < s->end; ++i) {
        if (doc.lines[i].kind != Kind::kBlank) last = i;
    }
    const Line& after = doc.lines[last];
    out.append(text.substr(0, after.next));
    if (after.next == after.end) out.append(kCrlf);  // that line had no line end
    out.append(k).append("=").append(value).append(kCrlf);
    out.append(text.substr(after.next));
    return out;
}

// Writers of one file within this process are serialised; the lock is chosen
// by the file's absolute path, so spellings of the same path share it.
std::mutex& LockFor(const std::string& path) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string>{}(path) % locks.size()];
}

std::optional<std::string> RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

// The file a write replaces, spelled one way for every spelling of it: what a
// symbolic link points at (so that the link stays), in its real directory.
std::string ResolveTarget(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (std::optional<std::string> real = RealPath(file)) return *real;
    }
    const std::filesystem::path p(file);
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    if (std::optional<std::string> real = RealPath(dir)) {
        return (std::filesystem::path(*real) / p.filename()).string();
    }
    return file;  // the directory is missing: the write fails anyway
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces `target` by `data` so that a crash leaves either the old or the
// new file: a temporary file beside it, flushed, renamed over it, and the
// directory flushed so that the rename itself is durable.
bool ReplaceFile(const std::string& target, std::string_view data, const struct stat* old) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/." + base + ".tmp" + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1));
        // A new file gets 0666 less the umask, like any file an editor creates.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    auto fail = [&]() {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    };
    if (old) {
        // Keep the owner where we may (root editing another user's file) and
        // the mode always.
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
            (void)!::fchown(fd, old->st_uid, old->st_gid);
        }
        if (::fchmod(fd, old->st_mode & 07777) != 0) return fail();
    }
    if (!WriteAll(fd, data) || ::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) {
        fd = -1;
        return fail();
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail();

    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

bool WriteString(const std::string& file, std::string_view section, const char* key,
                 const char* value) {
    if (file.empty() || !ValidRequest(section, key, value)) {
        errno = EINVAL;
        return false;
    }
    const std::string target = ResolveTarget(file);
    std::lock_guard<std::mutex> lock(LockFor(target));

    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (!exists && errno != ENOENT) return false;

    Document::Impl doc;
    if (exists) {
        std::optional<std::string> content = ReadWhole(target);
        if (!content) return false;
        doc.text = std::move(*content);
    }
    doc.Build();

    std::optional<std::string> edited = Edit(doc, section, key, value);
    if (!edited) return true;  // nothing to change: the file is left as it is
    return ReplaceFile(target, *edited, exists ? &st : nullptr);
}

}  // namespace korva::platform::profile
