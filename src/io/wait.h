// Waiting and time. Every wait of the program happens here, and every wait
// ends by an absolute deadline on the monotonic clock that its caller
// passes in. Nothing here knows why a deadline was chosen: the flow holds
// its deadlines, and a wait that reaches one reports TimedOut.
#pragma once

#include <poll.h>

/// A deadline that never comes.
inline constexpr long long kNoDeadline = 0x7fffffffffffffffLL;

/// A deadline already past: a read or write that would have to wait does
/// not, it times out at once.
inline constexpr long long kNoWait = 0;

/// The result of every call of io/.
enum class IoResult {
    Done,        // the bytes moved (a read: some bytes arrived; a wait: ready)
    Ended,       // the source is at its end
    Failed,      // the peer has gone, or the call failed
    TimedOut,    // the deadline came first
    Interrupted, // the watched descriptor became readable first
};

/// Milliseconds on the monotonic clock.
long long monotonic_ms();

/// True once `deadline` has come. kNoWait never counts as come: it asks
/// for what is ready now.
bool deadline_passed(long long deadline);

/// Waits until one of `fds` is ready (Done) or `deadline` has come
/// (TimedOut). Polls at least once, so a deadline already past asks only
/// what is ready now. A failed poll (a bad descriptor) counts as ready: the
/// call that follows fails.
IoResult wait_until(pollfd* fds, nfds_t count, long long deadline);
IoResult wait_until(int fd, short events, long long deadline);
