// The watchdog: one countdown of kIdleSeconds on the process's alarm timer.
//
// SIGALRM stays blocked while the flow runs and is let through only inside
// wait_ready, the one place where the program waits for a peer. So the
// expiry never lands in the middle of a buffered write: the wait that it
// interrupts raises the 408 reply from the flow, after whatever was written
// or buffered for the client. The resolver, which cannot be waited on this
// way, runs inside a handler_reply_scope, where the handler writes the reply
// itself.
#pragma once

#include <poll.h>

/// Installs the SIGALRM handler and arms the countdown.
void start_watchdog();

/// Restarts the countdown at kIdleSeconds. A countdown that has already run
/// out (the flow did not wait since) raises the 408 reply now.
void arm_watchdog();

/// Cancels the countdown for good; later waits end only by their own timeout.
void disarm_watchdog();

/// Stops the watchdog from interrupting anything again: for the error reply,
/// which bounds its own writes.
void stop_watchdog();

/// Waits until one of `fds` is ready, for at most `timeout_ms` (-1: no limit
/// but the watchdog's). Returns false when the time ran out. On expiry of the
/// watchdog it does not return: it raises the 408 reply.
bool wait_ready(pollfd* fds, nfds_t count, int timeout_ms);
bool wait_ready(int fd, short events, int timeout_ms);

/// Milliseconds on the monotonic clock, for deadlines.
long long monotonic_ms();

/// While one of these lives, the watchdog may fire at any instant and writes
/// the 408 reply from its handler. Only for a call that retries on EINTR by
/// itself (the resolver), and only before anything is written to the client.
struct HandlerReplyScope {
    HandlerReplyScope();
    ~HandlerReplyScope();
    HandlerReplyScope(const HandlerReplyScope&) = delete;
    HandlerReplyScope& operator=(const HandlerReplyScope&) = delete;
};
