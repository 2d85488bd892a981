#include "host/korvad/workers.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace korva::korvad {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t keep_idle,
                       std::size_t eager_threads, std::chrono::milliseconds patience)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_exit_(idle_exit),
      keep_idle_(keep_idle),
      eager_threads_(eager_threads),
      patience_(patience) {}

WorkerPool::~WorkerPool() {
    // Threads still running a module's call refer to this pool; wait for them.
    Stop(std::chrono::hours(24 * 365));
}

bool WorkerPool::StartThreadLocked() {
    if (threads_ >= max_threads_) return false;
    try {
        std::thread(&WorkerPool::Run, this).detach();
        ++threads_;
        ++starting_;
        return true;
    } catch (const std::system_error&) {
        return false;  // the system refuses another thread: the task waits for a busy one
    }
}

bool WorkerPool::Post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    const auto now = Clock::now();
    tasks_.push_back({std::move(task), now});
    // A running worker takes the next task as it finishes, while waking a
    // sleeping one costs two thread switches per task. So a sleeping worker
    // is woken at once only while few run or when none took a task for a
    // moment (they are blocked); otherwise the queue is left to the running
    // ones, and the supervisor wakes a sleeper should it stall. After a burst
    // has grown the pool, the extra workers then sleep instead of taking
    // turns at every request.
    const bool wake = idle_ > 0 && (running_ < eager_threads_ || now - last_take_ >= patience_);
    if (wake) work_cv_.notify_one();
    if (tasks_.size() > (wake ? idle_ : 0) + starting_) {
        if (threads_ < eager_threads_) {
            StartThreadLocked();
        } else if (!supervisor_) {
            try {
                std::thread(&WorkerPool::Supervise, this).detach();
                supervisor_ = true;
                ++threads_;
            } catch (const std::system_error&) {
                StartThreadLocked();
            }
        } else if (supervisor_resting_) {
            // Otherwise it looks again within its patience anyway: waking it
            // for every task would cost a switch per request under load.
            supervise_cv_.notify_one();
        }
    }
    return true;
}

void WorkerPool::Supervise() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (tasks_.empty()) {
            supervisor_resting_ = true;
            supervise_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            supervisor_resting_ = false;
            continue;
        }
        // Workers that keep taking tasks drain a burst by themselves; only
        // when none took one for a while (all blocked) is a sleeping one
        // woken, or another started.
        const auto now = Clock::now();
        const auto stalled = now - std::max(last_take_, tasks_.front().queued);
        if (stalled >= patience_ && starting_ == 0) {
            if (idle_ > 0) {
                work_cv_.notify_one();
                last_take_ = now;
            } else if (StartThreadLocked()) {
                last_take_ = now;  // one thread per patience while blocked
            }
        }
        supervise_cv_.wait_for(lock, patience_);
    }
    supervisor_ = false;
    --threads_;
    gone_cv_.notify_all();
}

void WorkerPool::Run() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front().fn);
            tasks_.pop_front();
            last_take_ = Clock::now();
            ++running_;
            lock.unlock();
            task();
            task = nullptr;  // its captures go before the lock is taken again
            lock.lock();
            if (--running_ == 0 && tasks_.empty()) idle_cv_.notify_all();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken = work_cv_.wait_for(lock, idle_exit_, [&] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (!woken && idle_ >= keep_idle_) break;  // enough others wait already
    }
    --threads_;
    gone_cv_.notify_all();
}

bool WorkerPool::Stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    supervise_cv_.notify_all();
    return gone_cv_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, limit, [&] { return running_ == 0 && tasks_.empty(); });
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_ - (supervisor_ ? 1 : 0);
}

}  // namespace korva::korvad
