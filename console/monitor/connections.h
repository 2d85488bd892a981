// The connection viewer's data: the server process's TCP rows as the list
// shows them, and the refresh that builds them on a short-lived worker thread
// per request, one at a time under the console lock. Pure functions are
// callable from any thread; ConnectionRefresher's members from one thread
// (the UI thread), its source and sink run on the workers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_table.h"

namespace korva::console::monitor {

// The name of a MIB TCP state; "未知" for 0 and anything outside 1..12.
const char* TcpStateName(int state);
inline constexpr const char* kListeningName = "监听";

// IPv4 as dotted decimal; IPv6 as eight lower-case hexadecimal groups without
// leading zeros or shortening ("0:0:0:0:0:0:0:1").
std::string FormatTcpAddress(platform::TcpFamily family,
                             const std::array<std::uint8_t, 16>& address);

enum ConnectionColumn { kPid, kProtocol, kLocalAddress, kLocalPort, kRemoteAddress, kRemotePort, kState };
inline constexpr int kConnectionColumns = 7;

struct ConnectionRow {
    std::array<std::string, kConnectionColumns> cells;
};

struct ConnectionList {
    std::vector<ConnectionRow> rows;
    int count = 0;  // rows that are not listening
};

ConnectionList BuildConnectionList(int pid, const std::vector<platform::TcpEntry>& entries);

// Serialises the connection refreshes; lives as long as the process.
std::mutex& ConsoleLock();

class ConnectionRefresher {
  public:
    using PidSource = std::function<int()>;
    using RowSource = std::function<std::vector<platform::TcpEntry>(int pid)>;
    // Called on the worker, with the console lock held, so that lists arrive
    // in the order the refreshes ran.
    using Sink = std::function<void(ConnectionList)>;

    ConnectionRefresher(std::mutex& lock, PidSource pid, RowSource rows, Sink sink);
    // Refreshes that have not begun give up; running ones finish; all are joined.
    ~ConnectionRefresher();
    ConnectionRefresher(const ConnectionRefresher&) = delete;
    ConnectionRefresher& operator=(const ConnectionRefresher&) = delete;

    // Starts one refresh on a new thread. While an earlier one still waits
    // for the lock, that one will read the newest figures anyway, and no
    // further thread is started: slow refreshes never pile up.
    void RefreshConnections();

    // Threads not yet joined (finished ones are joined by the next request).
    std::size_t Threads() const { return workers_.size(); }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Run(Worker& self);
    void Reap();

    std::mutex& lock_;
    PidSource pid_;
    RowSource rows_;
    Sink sink_;
    std::list<Worker> workers_;
    std::atomic<int> waiting_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace korva::console::monitor
