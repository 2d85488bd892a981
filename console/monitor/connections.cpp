/*
 * Turns platform TCP table entries into the connection viewer's text rows and runs refreshes on
 * worker threads. BuildConnectionList formats each entry with FormatTcpAddress and TcpStateName
 * and counts the rows that are not listening. ConnectionRefresher keeps at most one started worker
 * that has not yet taken the shared lock; each worker, holding the lock, asks pid_ for the process
 * and rows_ for its entries, hands the built list to sink_, and then marks itself done so that the
 * next request or the destructor joins it.
 */
#include "console/monitor/connections.h"

#include <arpa/inet.h>

#include <cstdio>

namespace korva::console::monitor {

namespace {

// Indexed by state number 0 to 12; the order is checked against the StateNames test.
constexpr const char* kStateNames[] = {
    "未知",     "已关闭",   "监听",     "发送同步空闲字符", "接收同步空闲字符",
    "会话中",   "结束等待1", "结束等待2", "关闭等待",         "关闭中",
    "命令正确应答", "连接等待", "删除TCP连接",
};

}  // namespace

const char* TcpStateName(int state) {
    // Anything outside 0 to 12 maps to index 0.
    if (state < 0 || state > 12) return kStateNames[0];
    return kStateNames[state];
}

std::string FormatTcpAddress(platform::TcpFamily family,
                             const std::array<std::uint8_t, 16>& a) {
    if (family == platform::TcpFamily::kIPv4) {
        char buf[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, a.data(), buf, sizeof buf)) return "<ERROR>";
        return buf;
    }
    std::string s;
    s.reserve(40);
    // Each group joins two bytes in big-endian order and prints with %x, so bytes 0x0a, 0x00 give
    // "a00"; the longest group, ":ffff", fits the buffer with its NUL.
    for (int g = 0; g < 8; ++g) {
        char group[8];
        std::snprintf(group, sizeof group, g ? ":%x" : "%x", (a[2 * g] << 8) | a[2 * g + 1]);
        s += group;
    }
    return s;
}

ConnectionList BuildConnectionList(int pid, const std::vector<platform::TcpEntry>& entries) {
    ConnectionList list;
    list.rows.reserve(entries.size());
    const std::string pidText = std::to_string(pid);
    for (const platform::TcpEntry& e : entries) {
        ConnectionRow row;
        const bool v4 = e.family == platform::TcpFamily::kIPv4;
        row.cells[kPid] = pidText;
        row.cells[kProtocol] = v4 ? "IPv4" : "IPv6";
        row.cells[kLocalAddress] = FormatTcpAddress(e.family, e.localAddress);
        row.cells[kLocalPort] = std::to_string(e.localPort);
        row.cells[kRemoteAddress] = FormatTcpAddress(e.family, e.remoteAddress);
        row.cells[kRemotePort] = std::to_string(e.remotePort);
        const char* name = TcpStateName(e.state);
        row.cells[kState] = name;
        // Counting compares the state text, so it depends on kListeningName matching the table
        // entry.
        if (name != std::string_view(kListeningName)) ++list.count;
        list.rows.push_back(std::move(row));
    }
    return list;
}

std::mutex& ConsoleLock() {
    // A function-local static is constructed once, on first call, even with several threads
    // calling.
    static std::mutex lock;
    return lock;
}

ConnectionRefresher::ConnectionRefresher(std::mutex& lock, PidSource pid, RowSource rows,
                                         Sink sink)
    : lock_(lock), pid_(std::move(pid)), rows_(std::move(rows)), sink_(std::move(sink)) {}

ConnectionRefresher::~ConnectionRefresher() {
    // Set before joining, so a worker still waiting for the lock skips the sources once it gets
    // it.
    stopping_ = true;
    for (Worker& w : workers_) w.thread.join();
}

void ConnectionRefresher::Reap() {
    // Erasing from the std::list leaves the other workers at their addresses, which their threads
    // still hold.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectionRefresher::RefreshConnections() {
    Reap();
    // A worker that has not yet taken the lock will read the newest pid and rows when it does, so
    // no further thread is started.
    if (waiting_ > 0) return;
    ++waiting_;
    Worker& w = workers_.emplace_back();
    // The thread keeps a reference to its list element, which stays valid until Reap erases it
    // after done is set.
    w.thread = std::thread([this, &w] { Run(w); });
}

void ConnectionRefresher::Run(Worker& self) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Decrementing under the lock lets the next request start a new worker that queues behind
        // this one.
        --waiting_;
        if (!stopping_) {
            const int pid = pid_();
            sink_(BuildConnectionList(pid, rows_(pid)));
        }
    }
    // Set after the lock is released, so Reap only joins threads that have left the critical
    // section.
    self.done = true;
}

}  // namespace korva::console::monitor
