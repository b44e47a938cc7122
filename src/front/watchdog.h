// The watchdog's policy: one countdown of kIdleSeconds, kept by io/ as a
// deadline that every wait respects, ending the process with the 408 reply.
// A signal is needed only where the program cannot wait itself: around the
// resolver, whose waits are its own (ResolverAlarm).
#pragma once

/// Sets the countdown at kIdleSeconds; its expiry answers 408.
void start_watchdog();

/// Restarts the countdown at kIdleSeconds. Storing a number, no system call.
void arm_watchdog();

/// Cancels the countdown for good; later waits end only by their own deadline.
void disarm_watchdog();

/// While one of these lives, SIGALRM ends the process at the watchdog's
/// deadline with the 408 reply, built before the call and written by the
/// handler. Only for the resolver, before anything is written to the client.
struct ResolverAlarm {
    ResolverAlarm();
    ~ResolverAlarm();
    ResolverAlarm(const ResolverAlarm&) = delete;
    ResolverAlarm& operator=(const ResolverAlarm&) = delete;
};
