/*
 * Ties the countdown kept by io/ to the timeout reply: its expiry runs expire, while a living
 * ResolverAlarm turns the same deadline into SIGALRM.
 */
#include "front/watchdog.h"

#include "constants.h"
#include "front/reply.h"
#include "io/wait.h"

#include <csignal>
#include <unistd.h>

namespace {

constexpr long long kIdleMs = static_cast<long long>(kIdleSeconds) * 1000;

[[noreturn]] void expire() {
    reply_error(kReplyTimeout);
}

extern "C" void on_watchdog_alarm(int /*signal_number*/) {
    send_prepared_reply();
}

} // namespace

void start_watchdog() {
    watchdog_start(kIdleMs, expire);
}

void arm_watchdog() {
    watchdog_arm();
}

void disarm_watchdog() {
    watchdog_stop();
}

ResolverAlarm::ResolverAlarm() {
    long long deadline = watchdog_deadline();
    if (deadline == kNoDeadline) {
        return;
    }
    // Must precede the handler's installation, since the handler only sends what is prepared here.
    prepare_reply(kReplyTimeout);
    struct sigaction action {};
    action.sa_handler = on_watchdog_alarm;
    sigfillset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    long long left_ms = deadline - monotonic_ms();
    // alarm takes whole seconds and 0 would cancel it, so round up, with 1 as the minimum: 1500 ms
    // gives 2, an overdue deadline 1.
    alarm(left_ms <= 1000 ? 1U : static_cast<unsigned>((left_ms + 999) / 1000));
}

ResolverAlarm::~ResolverAlarm() {
    if (watchdog_deadline() != kNoDeadline) {
        alarm(0);
    }
}
