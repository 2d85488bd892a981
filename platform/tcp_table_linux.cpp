/*
 * Builds a GetExtendedTcpTable-like list from Linux /proc. ReadWhole loads /proc/net/tcp and tcp6,
 * and ParseProcNetTcp splits the text into lines. ParseLine turns each line into a TcpEntry
 * through Token, ParseEndpoint and Hex. SocketInodesOf collects the socket inodes behind a
 * process's descriptors, and AppendOwned keeps the rows whose inode is in that set; nothing is
 * cached.
 */
#include "platform/tcp_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <string>

namespace korva::platform {

namespace {

// /proc files report a size of 0: read until the end.
bool ReadWhole(const char* path, std::string& out) {
    out.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        // Reads in 64 KiB chunks until read returns 0; any error other than EINTR fails the whole
        // file.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

template <typename T>
bool Hex(std::string_view s, T& value) {
    if (s.empty()) return false;
    // The whole token must be hex digits with no prefix; a value too large for T fails as out of
    // range.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The kernel prints each 32-bit word of the address as the host reads it
// from memory, so the word's bytes in host order are the network-order bytes.
void StoreWord(std::uint32_t word, std::uint8_t* out) {
    // For example, the word 0x0100007F on a little-endian host yields the bytes 7F 00 00 01, that
    // is 127.0.0.1.
    if constexpr (std::endian::native == std::endian::little) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
    } else {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
    }
}

// "0100007F:1F90" (8 hex digits per word, 1 or 4 words) into address and port.
bool ParseEndpoint(std::string_view s, std::size_t words, std::array<std::uint8_t, 16>& address,
                   std::uint16_t& port) {
    const std::size_t colon = s.find(':');
    // The colon must follow exactly 8 or 32 hex digits, so an IPv4 line read as IPv6 fails here
    // instead of filling wrong bytes.
    if (colon != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!Hex(s.substr(w * 8, 8), word)) return false;
        StoreWord(word, address.data() + 4 * w);
    }
    const std::string_view p = s.substr(colon + 1);
    // The port is a plain 4-digit hex number, e.g. C350 = 50000, so no byte swap is needed.
    return p.size() == 4 && Hex(p, port);
}

// The next blank-separated token of `line` from `pos`.
std::string_view Token(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    // Only spaces separate tokens. Past the end the result is an empty view, which every caller
    // treats as a parse failure.
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
}

bool ParseLine(std::string_view line, TcpFamily family, TcpEntry& e) {
    const std::size_t words = family == TcpFamily::kIPv4 ? 1 : 4;
    std::size_t pos = 0;
    const std::string_view slot = Token(line, pos);
    // The slot number ends with ':' ("1:"); the header's first token "sl" and blank lines fail
    // here.
    if (slot.empty() || slot.back() != ':') return false;
    e.family = family;
    if (!ParseEndpoint(Token(line, pos), words, e.localAddress, e.localPort)) return false;
    if (!ParseEndpoint(Token(line, pos), words, e.remoteAddress, e.remotePort)) return false;
    int linuxState = 0;
    if (!Hex(Token(line, pos), linuxState)) return false;
    e.state = MibTcpState(linuxState);
    // tx_queue:rx_queue, tr:when, retrnsmt, uid, timeout, then the inode.
    for (int skip = 0; skip < 5; ++skip) {
        if (Token(line, pos).empty()) return false;
    }
    const std::string_view inode = Token(line, pos);
    // Unlike the other fields, the inode is decimal; 0 is kept and marks a row that no descriptor
    // holds.
    const auto r = std::from_chars(inode.data(), inode.data() + inode.size(), e.inode);
    return !inode.empty() && r.ec == std::errc() && r.ptr == inode.data() + inode.size();
}

void AppendOwned(const char* path, TcpFamily family, int pid,
                 const std::unordered_set<std::uint64_t>& inodes, std::vector<TcpEntry>& out) {
    std::string text;
    // An unreadable table adds no rows and reports no error.
    if (!ReadWhole(path, text)) return;
    for (TcpEntry& e : ParseProcNetTcp(text, family)) {
        // Pid 0 selects the unheld rows; any other pid selects the rows with a non-zero inode in
        // its set.
        const bool owned = pid == 0 ? e.inode == 0 : e.inode != 0 && inodes.count(e.inode) != 0;
        if (owned) out.push_back(e);
    }
}

}  // namespace

int MibTcpState(int linuxState) {
    switch (linuxState) {
        case 1: return 5;    // ESTABLISHED
        case 2: return 3;    // SYN_SENT
        case 3: return 4;    // SYN_RECV
        case 4: return 6;    // FIN_WAIT1
        case 5: return 7;    // FIN_WAIT2
        case 6: return 11;   // TIME_WAIT
        case 7: return 1;    // CLOSE
        case 8: return 8;    // CLOSE_WAIT
        case 9: return 10;   // LAST_ACK
        case 10: return 2;   // LISTEN
        case 11: return 9;   // CLOSING
        case 12: return 4;   // NEW_SYN_RECV: a request socket, still receiving the handshake
        default: return 0;
    }
}

std::vector<TcpEntry> ParseProcNetTcp(std::string_view text, TcpFamily family) {
    std::vector<TcpEntry> rows;
    // Reserves about one row per 150 bytes of text, a rough line length.
    rows.reserve(text.size() / 150);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without '\n' is still parsed, because end then equals text.size().
        if (end == std::string_view::npos) end = text.size();
        TcpEntry e;
        if (ParseLine(text.substr(start, end - start), family, e)) rows.push_back(e);
        start = end + 1;
    }
    return rows;
}

std::unordered_set<std::uint64_t> SocketInodesOf(int pid) {
    std::unordered_set<std::uint64_t> inodes;
    // Pid 0 and negative pids give an empty set; TcpRowsOwnedBy relies on that for pid 0.
    if (pid <= 0) return inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return inodes;
    const int dfd = dirfd(d);
    char target[64];
    while (const dirent* ent = readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        // readlinkat adds no NUL and truncates without error; a truncated link loses its final ']'
        // and is skipped. "socket:[12345]" fits easily in 63 bytes.
        const ssize_t n = readlinkat(dfd, ent->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        constexpr std::string_view kPrefix = "socket:[";
        // Requires at least one character between "socket:[" and ']'; from_chars then requires all
        // of them to be digits.
        if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix ||
            link.back() != ']') {
            continue;
        }
        std::uint64_t inode = 0;
        const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

std::vector<TcpEntry> TcpRowsOwnedBy(int pid) {
    std::vector<TcpEntry> rows;
    if (pid < 0) return rows;
    const std::unordered_set<std::uint64_t> inodes = SocketInodesOf(pid);
    // A process that holds no socket owns no row; the tables need not be read.
    if (pid != 0 && inodes.empty()) return rows;
    // IPv4 rows come before IPv6 rows, each in the kernel's order.
    AppendOwned("/proc/net/tcp", TcpFamily::kIPv4, pid, inodes, rows);
    AppendOwned("/proc/net/tcp6", TcpFamily::kIPv6, pid, inodes, rows);
    return rows;
}

}  // namespace korva::platform
