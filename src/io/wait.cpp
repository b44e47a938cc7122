/*
 * Keeps one process-wide watchdog record and folds its deadline into each wait on descriptors.
 * Arming only raises a flag; the next function that reads the clock turns it into a deadline
 * through settled_deadline. A wait polls towards the nearer of the caller's deadline and the
 * watchdog's, then loops to judge which one came.
 */
#include "io/wait.h"

#include "constants.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <unistd.h>

namespace {

struct Watchdog {
    long long deadline = kNoDeadline;
    bool rearmed = false; // the deadline is idle_ms from the next reading of the clock
    long long idle_ms = 0;
    long long unarmed_bytes = 0; // written since the last re-arming by bytes
    ExpiryAction expire = nullptr;
};

Watchdog watchdog;

[[noreturn]] void expire_now() {
    watchdog.deadline = kNoDeadline; // the action may wait in turn
    watchdog.rearmed = false;
    if (watchdog.expire != nullptr) {
        watchdog.expire();
    }
    // Keeps the noreturn promise when no action is set or the action comes back.
    _exit(1);
}

// The watchdog's deadline as of `now`: a re-arming is settled here, so that
// arming stores a flag and reads no clock.
long long settled_deadline(long long now) {
    if (watchdog.rearmed) {
        watchdog.rearmed = false;
        watchdog.deadline = now + watchdog.idle_ms;
    }
    return watchdog.deadline;
}

int poll_timeout(long long until, long long now) {
    if (until == kNoDeadline) {
        return -1;
    }
    long long left = until - now;
    // poll takes a negative timeout as endless, so a deadline already past must become 0.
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
    // Arming comes last because watchdog_arm does nothing while expire is null.
    watchdog_arm();
}

void watchdog_arm() {
    if (watchdog.expire != nullptr) {
        watchdog.rearmed = true;
        watchdog.unarmed_bytes = 0;
    }
}

void watchdog_stop() {
    watchdog.deadline = kNoDeadline;
    watchdog.rearmed = false;
    watchdog.expire = nullptr;
}

long long watchdog_deadline() {
    return watchdog.rearmed ? settled_deadline(monotonic_ms()) : watchdog.deadline;
}

void watchdog_count(std::size_t bytes) {
    watchdog.unarmed_bytes += static_cast<long long>(bytes);
    if (watchdog.unarmed_bytes >= kWatchdogStrideBytes) {
        watchdog_arm();
    }
}

long long write_retry_deadline(long long deadline) {
    if (watchdog.deadline == kNoDeadline && !watchdog.rearmed) {
        return deadline;
    }
    long long now = monotonic_ms();
    // With idle_ms 60000 and a re-arming settled at 1000, the deadline is 61000 and the retry time
    // 46000. From 46000 on, `retry > now` fails and the caller's own deadline is returned.
    long long retry = settled_deadline(now) - watchdog.idle_ms / 4;
    return retry < deadline && retry > now ? retry : deadline;
}

WaitResult wait_until(pollfd* fds, nfds_t count, long long deadline) {
    for (;;) {
        long long now = monotonic_ms();
        long long watched = settled_deadline(now);
        if (now >= watched) {
            expire_now();
        }
        long long until = deadline < watched ? deadline : watched;
        int ready = poll(fds, count, poll_timeout(until, now));
        if (ready > 0 || (ready < 0 && errno != EINTR && errno != EAGAIN)) {
            return WaitResult::Ready;
        }
        // The poll may have run out at the watchdog's deadline or at the INT_MAX clamp instead, so
        // the clock is read again. If the caller's deadline has not come, the next round decides.
        if (ready == 0 && deadline != kNoDeadline && monotonic_ms() >= deadline) {
            return WaitResult::TimedOut;
        }
    }
}

WaitResult wait_until(int fd, short events, long long deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return wait_until(&entry, 1, deadline);
}
