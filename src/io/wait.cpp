/*
 * Turns absolute deadlines into poll timeouts: both waits end in one loop that works out the time
 * left afresh on each pass, so a signal does not restart the full wait.
 */
#include "io/wait.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

int poll_timeout(long long until, long long now) {
    if (until == kNoDeadline) {
        return -1;
    }
    long long left = until - now;
    // poll takes a negative timeout as endless, so a deadline 5 ms past must give 0, not -5.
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

bool deadline_passed(long long deadline) {
    return deadline != kNoWait && deadline != kNoDeadline && monotonic_ms() >= deadline;
}

IoResult wait_until(pollfd* fds, nfds_t count, long long deadline) {
    for (;;) {
        int ready = poll(fds, count, poll_timeout(deadline, monotonic_ms()));
        if (ready > 0 || (ready < 0 && errno != EINTR && errno != EAGAIN)) {
            return IoResult::Done;
        }
        // A zero from poll may only mean that the timeout was capped at INT_MAX, so the clock
        // decides.
        if (ready == 0 && (deadline == kNoWait || monotonic_ms() >= deadline)) {
            return IoResult::TimedOut;
        }
    }
}

IoResult wait_until(int fd, short events, long long deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return wait_until(&entry, 1, deadline);
}
