// What korvad takes from the .htaccess files that applications ship: whether
// a directory is closed to every client. PHP applications protect their data,
// configuration and upload folders with "Require all denied" or "Deny from
// all" there and count on the server to honour it (MediaWiki's deleted
// images, DokuWiki's data/ and conf/); a server that ignores such a file
// serves those secrets. Nothing else in them is read: the first time a
// version of a file is seen, its other lines are named once in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korva::korvad {

struct HtaccessReading {
    // Some line outside a conditional block closes the directory to everyone
    // ("Require all denied", "Deny from all"). An "Allow from" beside it is
    // not followed: denying everyone is the safer reading.
    bool deny_all = false;
    // "line N: text" for each directive that was not taken into account.
    std::vector<std::string> unread;
};

// Reads the text of one .htaccess file. <IfModule> blocks are read as if the
// module were there (applications write both branches); directives inside
// <Files>, <FilesMatch>, <If>, <Limit> and the like hold only for some
// requests, so they count as unread.
HtaccessReading ReadHtaccess(std::string_view text);

// Answers, for a file about to be served, whether a .htaccess file in its
// directory or in any directory above it up to the document root denies
// every client. Each directory's verdict is kept for `recheck` before the
// file is looked at again, so that a request costs no extra system calls in
// the common case. Shared by every thread.
class HtaccessGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit HtaccessGuard(std::function<void(const std::string&)> log,
                           Clock::duration recheck = std::chrono::seconds(1))
        : log_(std::move(log)), recheck_(recheck) {}

    // `path` is under `doc_root` (absolute, no trailing '/'); `is_directory`:
    // it names a directory, whose own .htaccess counts too.
    bool Denied(const std::string& doc_root, const std::string& path, bool is_directory);

private:
    struct Entry {
        Clock::time_point checked;
        bool present = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modified_ns = 0;
        bool deny = false;
    };
    bool DirectoryDenies(const std::string& dir);

    std::function<void(const std::string&)> log_;
    Clock::duration recheck_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korva::korvad
