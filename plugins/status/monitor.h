// The status module at run time: the listener table under one lock, the
// shared-memory record, and the sampling and publishing threads that live
// from Init to Stop. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "kvapi.h"
#include "platform/shm.h"
#include "plugins/status/counters.h"

namespace korva::status {

class StatusMonitor {
public:
    struct Options {
        std::string record_name;  // shared-memory name of the record
        std::chrono::milliseconds period{1000};
        // The threads run their first cycle at once and every later one only
        // when Step() lets them, so tests can place traffic between cycles.
        bool manual_cycles = false;
    };
    enum Thread { kSampler = 0, kPublisher = 1 };

    StatusMonitor() = default;
    ~StatusMonitor();
    StatusMonitor(const StatusMonitor&) = delete;
    StatusMonitor& operator=(const StatusMonitor&) = delete;

    // Creates the record, keeps the host's functions, registers `hook` for
    // both traffic kinds and starts the threads. False (with a message in the
    // host's log) when the record cannot be created or a thread not started.
    bool Init(korva_server* init_block, KV_TRAFFIC_HOOK_FN hook, const Options& options);
    // Stops both threads between cycles, then releases the record and forgets
    // the table. Init may follow again.
    void Stop();

    // The traffic hook's work: counts bytes for the block's listener.
    void OnTraffic(uintptr_t listener, int32_t kind, int32_t bytes);
    // Korva_PluginProc: the page for "/status.perf", 403 for anything else.
    int32_t ServePage(korva_server* request);

    // With manual cycles: lets one thread run its next cycle and returns once
    // it has finished. False when the monitor is stopping or not running.
    bool Step(Thread which);
    // Waits until both threads have finished the cycle they may run now
    // (with manual cycles, the first one right after Init).
    bool WaitIdle();

private:
    struct Snapshot;
    void Loop(Thread which);
    void SampleCycle();
    void PublishCycle();
    void WriteRecord(const std::string& text);
    void Log(korva_server* block, const std::string& message) const;

    // The table and everything the hook and the page read.
    mutable std::mutex mu_;
    TrafficTable table_;
    bool active_ = false;

    // Set by Init before the threads start, cleared by Stop after they end.
    KV_SERVICE_FN service_ = nullptr;
    KV_GET_VARIABLE_FN get_variable_ = nullptr;
    int pid_ = 0;
    platform::SharedMemory record_;  // written by the publishing thread only

    // Thread control, apart from the table lock so that stopping never waits
    // on a cycle's host calls.
    std::mutex ctl_mu_;
    std::condition_variable ctl_cv_;
    bool stop_ = false;
    bool running_ = false;
    bool manual_ = false;
    std::chrono::milliseconds period_{1000};
    uint64_t completed_[2] = {0, 0};  // cycles finished per thread
    uint64_t released_[2] = {0, 0};   // extra cycles allowed per thread (manual)
    std::thread threads_[2];
};

}  // namespace korva::status
