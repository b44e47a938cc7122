#include "front/watchdog.h"

#include "constants.h"
#include "front/reply.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

volatile sig_atomic_t running = 0; // waits let SIGALRM through
volatile sig_atomic_t expired = 0; // the handler ran
volatile sig_atomic_t reply_in_handler = 0;
sigset_t wait_mask; // the flow's mask without SIGALRM
sigset_t alarm_only;

extern "C" void on_watchdog_alarm(int /*signal_number*/) {
    expired = 1;
    if (reply_in_handler != 0) {
        reply_error(kReplyTimeout);
    }
}

[[noreturn]] void expire() {
    reply_error(kReplyTimeout);
}

} // namespace

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void start_watchdog() {
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_only, &wait_mask);
    sigdelset(&wait_mask, SIGALRM);

    struct sigaction action {};
    action.sa_handler = on_watchdog_alarm;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the interrupted wait must see EINTR
    sigaction(SIGALRM, &action, nullptr);

    running = 1;
    alarm(kIdleSeconds);
}

void arm_watchdog() {
    // alarm() answers 0 only when no countdown was pending: the last one ran
    // out while the flow was busy, and its signal waits, blocked.
    if (alarm(kIdleSeconds) == 0 && running != 0) {
        expire();
    }
}

void disarm_watchdog() {
    if (alarm(0) == 0 && running != 0) {
        expire();
    }
    running = 0;
}

void stop_watchdog() {
    running = 0;
    reply_in_handler = 0;
    alarm(0);
}

bool wait_ready(pollfd* fds, nfds_t count, int timeout_ms) {
    long long deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        timespec limit{};
        timespec* bound = nullptr;
        if (timeout_ms >= 0) {
            long long left = deadline - monotonic_ms();
            if (left < 0) {
                left = 0;
            }
            limit.tv_sec = static_cast<time_t>(left / 1000);
            limit.tv_nsec = static_cast<long>(left % 1000) * 1000000;
            bound = &limit;
        }
        int ready = ppoll(fds, count, bound, running != 0 ? &wait_mask : nullptr);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (expired != 0 && running != 0) {
            expire();
        }
        if (errno != EINTR) {
            // Nothing to wait on (a bad descriptor): report it ready, so the
            // read or write that follows fails and ends the stream.
            return true;
        }
    }
}

bool wait_ready(int fd, short events, int timeout_ms) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return wait_ready(&entry, 1, timeout_ms);
}

HandlerReplyScope::HandlerReplyScope() {
    reply_in_handler = 1;
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

HandlerReplyScope::~HandlerReplyScope() {
    sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
    reply_in_handler = 0;
}
