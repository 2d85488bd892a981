// console_connections_bench: how long one connection-list refresh takes on a
// busy server, and whether the UI thread notices it. Starts korvad on a
// scratch root, opens N loopback connections to it (10,000 by default), then
//   - times the worker's part of a refresh (the /proc tables read and
//     filtered, the rows built) over several rounds;
//   - times the UI thread's part (the list swapped into the view and laid out);
//   - runs the connection viewer's own refreshes while a 10 ms timer ticks on
//     the UI thread and reports the longest gap between ticks.
// Usage: console_connections_bench [CONNECTIONS] [ROUNDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "console/monitor/connections.h"
#include "console/shell/connection_viewer.h"
#include "platform/tcp_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady_clock duration to fractional milliseconds, so sub-millisecond costs stay
// visible (1500 µs prints as 1.5).
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back
// before the socket is closed; korvad's site file is then written with that port.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a descriptor connected to the loopback port, owned by the caller, or -1; a socket whose
// connect fails is closed before returning.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Parent directories are created first, so files can go straight into Config/, Hosts/ or WebRoot/
// of a fresh root; binary mode keeps the CRLF line ends as written.
void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct Stats {
    double min, median, max;
};
// Takes the samples by value and sorts that copy; the median is element size/2, so for 10 rounds
// it is the sixth smallest. The vector must not be empty, which the clamp on rounds ensures.
Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    // Falls back to the offscreen platform so the bench runs without a display, but keeps a
    // platform the caller already chose.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                   : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 10000;
    // At least one round, so every Summarise call gets a sample.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    // The soft descriptor limit is raised to the hard one, because each client connection holds a
    // descriptor in this process. The 100 spare cover Qt and files. With a hard limit of 1024 and
    // 10,000 connections, 1024 < 10100 and the run stops.
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < static_cast<rlim_t>(wanted) + 100) {
        std::fprintf(stderr, "the descriptor limit %llu is too low for %d connections\n",
                     static_cast<unsigned long long>(nofile.rlim_cur), wanted);
        return 1;
    }

    namespace fs = std::filesystem;
    // The pid in the name keeps runs that overlap from sharing a root.
    const fs::path root = fs::temp_directory_path() / ("korva-conn-bench-" + std::to_string(getpid()));
    const int port = FreePort();
    Write(root / "Config/Korva.ini", "[Settings]\r\nWriteAccessLog=False\r\nMaxConn=30000\r\n");
    // The site listens on loopback at the chosen port, where Connect dials.
    Write(root / "Hosts/bench.ini", "[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=" +
                                        std::to_string(port) + "\r\ndoc_root=WebRoot\r\n");
    Write(root / "WebRoot/index.html", "bench");
    // Logs/ must exist before start, since korvad's stdout and stderr are redirected into
    // Logs/out.log.
    fs::create_directories(root / "Logs");

    QProcess korvad;
    korvad.setProgram(QStringLiteral(KORVA_ROOT_OUT "/korvad"));
    // Idle connections must stay open for the whole run.
    korvad.setArguments({"--root", QString::fromStdString(root.string()), "--header-timeout",
                         "3600", "--idle-timeout", "3600"});
    korvad.setStandardOutputFile(QString::fromStdString((root / "Logs/out.log").string()));
    korvad.setStandardErrorFile(QString::fromStdString((root / "Logs/out.log").string()));
    korvad.start();
    // waitForStarted only confirms the launch; readiness is probed next.
    if (!korvad.waitForStarted()) {
        std::fprintf(stderr, "korvad did not start\n");
        return 1;
    }
    const int pid = static_cast<int>(korvad.processId());
    int probe = -1;
    // Up to 200 attempts 25 ms apart, about 5 s, until korvad accepts a connection.
    for (int i = 0; i < 200 && (probe = Connect(port)) < 0; ++i) usleep(25000);
    if (probe < 0) {
        std::fprintf(stderr, "korvad does not answer\n");
        return 1;
    }
    close(probe);

    std::vector<int> clients;
    clients.reserve(wanted);
    // Stops at the first failed connect, so clients may hold fewer than wanted; everything after
    // uses clients.size().
    for (int i = 0; i < wanted; ++i) {
        const int fd = Connect(port);
        if (fd < 0) break;
        clients.push_back(fd);
    }
    // Wait until korvad has accepted them all: a queued socket has no owner yet.
    std::size_t owned = 0;
    // Polls up to 300 times at 100 ms, about 30 s. The +1 leaves room for korvad's listening
    // socket. On a timeout the run goes on and prints the count it saw.
    for (int i = 0; i < 300; ++i) {
        owned = korva::platform::TcpRowsOwnedBy(pid).size();
        if (owned >= clients.size() + 1) break;
        usleep(100000);
    }
    std::printf("korvad pid %d: %zu connections open, %zu rows owned by korvad\n", pid,
                clients.size(), owned);

    // The worker's part, and its two halves.
    std::vector<double> whole, inodes, tables;
    std::size_t rows = 0;
    // Each round times the whole refresh, then separately its two halves: the fd scan of korvad
    // and a read and parse of the IPv4 table. The halves are measured on their own, not subtracted
    // from the whole.
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        const auto list = korva::console::monitor::BuildConnectionList(
            pid, korva::platform::TcpRowsOwnedBy(pid));
        whole.push_back(Ms(Clock::now() - t0));
        rows = list.rows.size();
        t0 = Clock::now();
        const auto set = korva::platform::SocketInodesOf(pid);
        inodes.push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        std::ifstream in("/proc/net/tcp");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto parsed = korva::platform::ParseProcNetTcp(text, korva::platform::TcpFamily::kIPv4);
        tables.push_back(Ms(Clock::now() - t0));
        (void)set;
        (void)parsed;
    }
    const Stats w = Summarise(whole), fd = Summarise(inodes), tb = Summarise(tables);
    std::printf("worker: one refresh of %zu rows: min %.1f ms, median %.1f ms, max %.1f ms\n", rows,
                w.min, w.median, w.max);
    std::printf("  of which /proc/%d/fd scan: median %.1f ms; /proc/net/tcp read+parse: median %.1f ms\n",
                pid, fd.median, tb.median);

    // The UI thread's part: the swap into a shown view and its layout.
    {
        // Model and view live in this block, so they are gone before the viewer section starts.
        korva::console::shell::ConnectionListModel model;
        QTreeView view;
        view.setUniformRowHeights(true);
        view.setModel(&model);
        view.resize(524, 280);
        view.show();
        // Lets the first show and layout finish before any round is timed.
        QCoreApplication::processEvents();
        std::vector<double> applies;
        for (int r = 0; r < rounds; ++r) {
            // The list is built before t0, so only the swap, the forced synchronous repaint and
            // the queued events count as UI-thread time.
            auto list = korva::console::monitor::BuildConnectionList(
                pid, korva::platform::TcpRowsOwnedBy(pid));
            const auto t0 = Clock::now();
            model.Replace(std::move(list.rows));
            view.viewport()->repaint();
            QCoreApplication::processEvents();
            applies.push_back(Ms(Clock::now() - t0));
        }
        const Stats a = Summarise(applies);
        std::printf("UI thread: swapping the list in and repainting: min %.2f ms, median %.2f ms, max %.2f ms\n",
                    a.min, a.median, a.max);
    }

    // The viewer's own refreshes against a 10 ms UI timer.
    {
        // The lambda hands the viewer korvad's pid for each of its refreshes.
        korva::console::shell::ConnectionViewer viewer([pid] { return pid; }, 1.0f, nullptr);
        viewer.show();
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.elapsed(), worst = 0;
        // The first show lays out and paints the whole window: not counted.
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // last is reset after the warm-up, so the first gap is not measured from the start of the
        // clock.
        last = clock.elapsed();
        std::vector<qint64> gaps;
        QTimer tick;
        // Each tick records the time since the previous one. An idle UI thread gives gaps near 10
        // ms; any work that blocks the UI thread shows up as a longer gap.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            gaps.push_back(now - last);
            last = now;
        });
        tick.start(10);
        // Applied() is sampled before the rounds, so the printed difference counts only refreshes
        // that landed during this section.
        const int before = viewer.Applied();
        // Each refresh is followed by 600 ms of event pumping, so the worker can finish and its
        // result can be applied on the UI thread before the next request.
        for (int r = 0; r < rounds; ++r) {
            viewer.RefreshConnections();
            const qint64 until = clock.elapsed() + 600;
            while (clock.elapsed() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Sorted so that percentiles are indices: with 600 gaps, the median is gaps[300] and the
        // 99th percentile is gaps[594].
        std::sort(gaps.begin(), gaps.end());
        std::printf("viewer: %d refreshes landed; gaps between 10 ms UI ticks: median %lld ms, "
                    "99th percentile %lld ms, longest %lld ms\n",
                    viewer.Applied() - before, static_cast<long long>(gaps[gaps.size() / 2]),
                    static_cast<long long>(gaps[gaps.size() * 99 / 100]),
                    static_cast<long long>(worst));
    }

    // Clients are closed before korvad is told to stop; terminate sends SIGTERM, and kill follows
    // only if korvad has not exited within 10 s.
    for (int fdc : clients) close(fdc);
    korvad.terminate();
    if (!korvad.waitForFinished(10000)) korvad.kill();
    std::error_code ec;
    // The error_code overload means a failed cleanup does not throw at exit.
    fs::remove_all(root, ec);
    return 0;
}
