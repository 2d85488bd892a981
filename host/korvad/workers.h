// The worker threads on which request hooks and modules run, so that the I/O
// threads never wait for a module. The pool grows when every worker is busy
// (a module blocked in a slow application never holds back another request)
// and shrinks back when workers stay idle. Beyond a few threads it grows only
// when no worker has taken a task for a moment (they are all blocked), so that
// a burst of short tasks is drained by the workers there are instead of
// starting a thread each.
// Post and Stop are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korva::korvad {

class WorkerPool {
public:
    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t keep_idle = 2,
               std::size_t eager_threads = 4, std::chrono::milliseconds patience = std::chrono::milliseconds(2));
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on a worker; starts a thread when none is idle and the
    // maximum allows. False once stopped.
    bool Post(std::function<void()> task);
    // No new tasks; queued ones still run. Waits up to `limit` for every
    // thread to end; true when they all did.
    bool Stop(std::chrono::milliseconds limit);

    std::size_t threads() const;
    // Waits up to `limit` until no task is queued or running; true when so.
    // (For a caller that must know a burst has been worked off.)
    bool WaitIdle(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        std::function<void()> fn;
        Clock::time_point queued;
    };
    void Run();
    void Supervise();
    bool StartThreadLocked();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    const std::size_t keep_idle_;
    const std::size_t eager_threads_;
    const std::chrono::milliseconds patience_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable gone_cv_;
    std::condition_variable supervise_cv_;
    std::condition_variable idle_cv_;
    std::deque<Task> tasks_;
    Clock::time_point last_take_{};
    bool supervisor_ = false;
    bool supervisor_resting_ = false;  // waiting for tasks, not looking on its own
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;   // tasks taken and not yet done
    std::size_t starting_ = 0;  // started, not yet looking for tasks
    bool stopping_ = false;
};

}  // namespace korva::korvad
