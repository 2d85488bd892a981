#include "readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace korva::platform {

namespace {
// One-shot: the report disarms the handle in the kernel, so a wait that ends
// with a report needs no second call, and a closed socket drops out of the
// set with its last descriptor.
constexpr uint32_t kEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

int Control(int set, int op, int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = kEvents;
    ev.data.u64 = token;
    return epoll_ctl(set, op, fd, &ev);
}
}  // namespace

ReadinessSet::ReadinessSet() : set_(epoll_create1(EPOLL_CLOEXEC)) {}

ReadinessSet::~ReadinessSet() {
    if (set_ >= 0) close(set_);
}

bool ReadinessSet::Arm(intptr_t h, uint64_t token, bool again) {
    if (set_ < 0 || h < 0 || h > INT32_MAX) return false;
    const int fd = static_cast<int>(h);
    // A descriptor number can come back as another socket; epoll keys its
    // entries by the open socket, so the guess is corrected by the answer.
    const int first = again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (Control(set_, first, fd, token) == 0) return true;
    const int missing = again ? ENOENT : EEXIST;
    if (errno != missing) return false;
    return Control(set_, again ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, token) == 0;
}

void ReadinessSet::Disarm(intptr_t h) {
    if (set_ < 0 || h < 0 || h > INT32_MAX) return;
    epoll_event ev{};
    epoll_ctl(set_, EPOLL_CTL_DEL, static_cast<int>(h), &ev);
}

std::size_t ReadinessSet::Take(uint64_t* tokens, std::size_t max) {
    if (set_ < 0 || max == 0) return 0;
    constexpr int kBatch = 32;
    epoll_event events[kBatch];
    const int want = max < kBatch ? static_cast<int>(max) : kBatch;
    int n;
    do {
        n = epoll_wait(set_, events, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) tokens[i] = events[i].data.u64;
    return static_cast<std::size_t>(n);
}

}  // namespace korva::platform
