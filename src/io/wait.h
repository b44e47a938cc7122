// Waiting and time. Every wait of the program happens here, and every wait
// ends by an absolute deadline on the monotonic clock: its own, or the
// watchdog's, whichever comes first. The watchdog is one deadline that the
// flow sets and moves forward; moving it stores a flag, and the next wait,
// which reads the clock anyway, sets the deadline from it. When a wait
// reaches the watchdog's deadline it runs the expiry action that the flow
// handed in, which does not return. The deadline is checked by each wait
// itself, so no loop of waits can outlive it, however often its waits find
// something ready.
#pragma once

#include <cstddef>
#include <poll.h>

/// A deadline that never comes.
inline constexpr long long kNoDeadline = 0x7fffffffffffffffLL;

/// A deadline already past: a read or write that would have to wait does
/// not, it times out at once.
inline constexpr long long kNoWait = 0;

/// Milliseconds on the monotonic clock.
long long monotonic_ms();

using ExpiryAction = void (*)();

/// Starts the watchdog: its deadline is `idle_ms` from now, and every
/// re-arming sets it `idle_ms` from that moment. `expire` must not return.
void watchdog_start(long long idle_ms, ExpiryAction expire);

/// Sets the watchdog's deadline `idle_ms` from the next wait (or reading of
/// the deadline): nothing between here and there waits.
void watchdog_arm();

/// Takes the watchdog's deadline away: waits end only by their own.
void watchdog_stop();

/// The watchdog's deadline; kNoDeadline when it is stopped.
long long watchdog_deadline();

/// Counts bytes written to a peer: every kWatchdogStrideBytes of them re-arm
/// the watchdog, so that a transfer that keeps moving is never cut.
void watchdog_count(std::size_t bytes);

/// How long a write waits for its peer before it tries again unasked: a
/// quarter of the watchdog's period before its deadline, once per period,
/// else `deadline`. A socket reports room only once much of its buffer is
/// free, and a slow reader may take bytes for longer than the watchdog
/// allows without a report; the try counts what it moves.
long long write_retry_deadline(long long deadline);

enum class WaitResult { Ready, TimedOut };

/// Waits until one of `fds` is ready or `deadline` has come. Polls at least
/// once, so a deadline already past asks only what is ready now. A failed
/// poll (a bad descriptor) counts as ready: the call that follows fails.
WaitResult wait_until(pollfd* fds, nfds_t count, long long deadline);
WaitResult wait_until(int fd, short events, long long deadline);
