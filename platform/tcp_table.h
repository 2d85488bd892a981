// The TCP sockets owned by one process, IPv4 and IPv6, in place of
// GetExtendedTcpTable(TCP_TABLE_OWNER_PID_ALL): the rows of /proc/net/tcp and
// /proc/net/tcp6 whose socket inode one of the process's descriptors holds.
// Every call reads /proc afresh; all functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korva::platform {

enum class TcpFamily { kIPv4, kIPv6 };

struct TcpEntry {
    TcpFamily family = TcpFamily::kIPv4;
    // Network byte order; an IPv4 address fills the first four bytes.
    std::array<std::uint8_t, 16> localAddress{};
    std::uint16_t localPort = 0;
    std::array<std::uint8_t, 16> remoteAddress{};
    std::uint16_t remotePort = 0;
    int state = 0;  // MIB_TCP_STATE: 1 closed .. 12 delete TCB; 0 for a state it lacks
    std::uint64_t inode = 0;  // 0: no process holds the socket any more
};

// The MIB_TCP_STATE number for a Linux TCP state (include/net/tcp_states.h).
int MibTcpState(int linuxState);

// The rows of a /proc/net/tcp (kIPv4) or /proc/net/tcp6 (kIPv6) text in the
// kernel's order. The header line and any line that does not parse are skipped.
std::vector<TcpEntry> ParseProcNetTcp(std::string_view text, TcpFamily family);

// The socket inodes among /proc/<pid>/fd; empty when the process is gone or
// its descriptors may not be read.
std::unordered_set<std::uint64_t> SocketInodesOf(int pid);

// The rows owned by `pid`, IPv4 before IPv6. Pid 0 stands for no process, as
// Windows gives such sockets to its idle process: the rows whose socket no
// descriptor holds any more (TIME_WAIT and other orphans).
std::vector<TcpEntry> TcpRowsOwnedBy(int pid);

}  // namespace korva::platform
