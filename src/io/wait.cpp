#include "io/wait.h"

#include "constants.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <unistd.h>

namespace {

struct Watchdog {
    long long deadline = kNoDeadline;
    long long idle_ms = 0;
    long long unarmed_bytes = 0; // written since the last re-arming by bytes
    ExpiryAction expire = nullptr;
};

Watchdog watchdog;

[[noreturn]] void expire_now() {
    watchdog.deadline = kNoDeadline; // the action may wait in turn
    if (watchdog.expire != nullptr) {
        watchdog.expire();
    }
    _exit(1);
}

int poll_timeout(long long until, long long now) {
    if (until == kNoDeadline) {
        return -1;
    }
    long long left = until - now;
    if (left <= 0) {
        return 0;
    }
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

} // namespace

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void watchdog_start(long long idle_ms, ExpiryAction expire) {
    watchdog.idle_ms = idle_ms;
    watchdog.expire = expire;
    watchdog_arm();
}

void watchdog_arm() {
    if (watchdog.expire != nullptr) {
        watchdog.deadline = monotonic_ms() + watchdog.idle_ms;
        watchdog.unarmed_bytes = 0;
    }
}

void watchdog_stop() {
    watchdog.deadline = kNoDeadline;
    watchdog.expire = nullptr;
}

long long watchdog_deadline() {
    return watchdog.deadline;
}

void watchdog_count(std::size_t bytes) {
    watchdog.unarmed_bytes += static_cast<long long>(bytes);
    if (watchdog.unarmed_bytes >= kWatchdogStrideBytes) {
        watchdog_arm();
    }
}

long long write_retry_deadline(long long deadline) {
    if (watchdog.deadline == kNoDeadline) {
        return deadline;
    }
    long long retry = watchdog.deadline - watchdog.idle_ms / 4;
    return retry < deadline && retry > monotonic_ms() ? retry : deadline;
}

WaitResult wait_until(pollfd* fds, nfds_t count, long long deadline) {
    for (;;) {
        long long now = monotonic_ms();
        if (now >= watchdog.deadline) {
            expire_now();
        }
        long long until = deadline < watchdog.deadline ? deadline : watchdog.deadline;
        int ready = poll(fds, count, poll_timeout(until, now));
        if (ready > 0 || (ready < 0 && errno != EINTR && errno != EAGAIN)) {
            return WaitResult::Ready;
        }
        if (ready == 0 && deadline != kNoDeadline && monotonic_ms() >= deadline) {
            return WaitResult::TimedOut;
        }
    }
}

WaitResult wait_until(int fd, short events, long long deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return wait_until(&entry, 1, deadline);
}
