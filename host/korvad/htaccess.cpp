#include "host/korvad/htaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/korvad/request_filter.h"
#include "platform/strings.h"

namespace korva::korvad {
namespace {

// Larger files are read this far only: the directives that close a folder
// sit at its top, and a hostile upload must not make every request read megabytes.
constexpr std::size_t kReadLimit = 64 * 1024;
// Kept directories; past this the cache starts over rather than grow.
constexpr std::size_t kMaxEntries = 16384;
// Unread lines named in one log message.
constexpr std::size_t kNamedLines = 5;

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The words of a directive, blanks collapsed, ASCII lower case.
std::vector<std::string> LowerWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(platform::AsciiLowered(line.substr(start, i - start)));
    }
    return words;
}

}  // namespace

HtaccessReading ReadHtaccess(std::string_view text) {
    HtaccessReading out;
    // One entry per open block: whether what it holds applies to every request.
    std::vector<bool> blocks;
    const auto unconditional = [&] {
        for (bool b : blocks)
            if (!b) return false;
        return true;
    };
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("</")) {
            if (!blocks.empty()) blocks.pop_back();
            continue;
        }
        if (line.front() == '<') {
            std::string_view tag = line.substr(1, line.find_first_of(" \t>") - 1);
            blocks.push_back(platform::EqualsNoCase(tag, "IfModule"));
            continue;
        }
        const std::vector<std::string> words = LowerWords(line);
        const std::string& directive = words.front();
        bool read = false;
        if (unconditional()) {
            if (directive == "require") {
                // Anything but "all granted" restricts who may read the
                // folder; korvad cannot tell who that is, so it lets nobody in.
                read = true;
                if (!(words.size() == 3 && words[1] == "all" && words[2] == "granted")) out.deny_all = true;
            } else if (directive == "deny") {
                if (words.size() == 3 && words[1] == "from" && words[2] == "all") {
                    read = true;
                    out.deny_all = true;
                }
            } else if (directive == "order" || directive == "allow" || directive == "satisfy") {
                // Only matter beside a Deny, which is taken as denying everyone.
                read = true;
            }
        }
        if (!read) out.unread.push_back("line " + std::to_string(number) + ": " + std::string(line));
    }
    return out;
}

bool HtaccessGuard::Denied(const std::string& doc_root, const std::string& path, bool is_directory) {
    if (!IsUnderRoot(path, doc_root)) return false;
    // The document root itself, then each directory below it on the way.
    if (DirectoryDenies(doc_root)) return true;
    const std::size_t stop = is_directory ? path.size() : path.rfind('/');
    for (std::size_t slash = path.find('/', doc_root.size() + 1); slash != std::string::npos && slash <= stop;
         slash = path.find('/', slash + 1)) {
        if (DirectoryDenies(path.substr(0, slash))) return true;
    }
    if (is_directory && path.size() > doc_root.size() && path.back() != '/' && DirectoryDenies(path)) return true;
    return false;
}

bool HtaccessGuard::DirectoryDenies(const std::string& dir) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(dir);
        if (it != entries_.end() && now - it->second.checked < recheck_) return it->second.deny;
    }
    const std::string file = dir + "/.htaccess";
    Entry fresh;
    fresh.checked = now;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fresh.present = true;
        fresh.device = static_cast<uint64_t>(st.st_dev);
        fresh.inode = static_cast<uint64_t>(st.st_ino);
        fresh.size = static_cast<uint64_t>(st.st_size);
        fresh.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(dir);
        if (it != entries_.end() && it->second.present == fresh.present && it->second.device == fresh.device &&
            it->second.inode == fresh.inode && it->second.size == fresh.size &&
            it->second.modified_ns == fresh.modified_ns) {
            it->second.checked = now;  // the same file as before: its verdict stands
            return it->second.deny;
        }
    }
    if (fresh.present) {
        std::string text;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        bool complete = false;
        if (fd >= 0) {
            text.resize(kReadLimit);
            std::size_t got = 0;
            while (got < text.size()) {
                const ssize_t n = read(fd, text.data() + got, text.size() - got);
                if (n < 0) break;
                if (n == 0) {
                    complete = true;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            if (got == text.size()) complete = true;  // read as far as it is read at all
            text.resize(got);
            close(fd);
        }
        if (!complete) {
            // A folder whose access file cannot be read stays closed, as Apache does.
            fresh.deny = true;
            if (log_) log_(file + ": cannot be read; the folder is answered 403");
        } else {
            HtaccessReading reading = ReadHtaccess(text);
            fresh.deny = reading.deny_all;
            if (!reading.unread.empty() && log_) {
                std::string message = file + ": korvad takes only rules that deny every client from .htaccess files; not read: ";
                for (std::size_t i = 0; i < reading.unread.size() && i < kNamedLines; ++i)
                    message += (i ? "; " : "") + reading.unread[i];
                if (reading.unread.size() > kNamedLines)
                    message += "; and " + std::to_string(reading.unread.size() - kNamedLines) + " more";
                log_(message);
            }
        }
    }
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[dir] = fresh;
    return fresh.deny;
}

}  // namespace korva::korvad
