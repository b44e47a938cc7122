// The one system log line of a request, written to the local syslog socket
// by the program itself, the same whichever C library it is linked with.
#pragma once

#include "io/wait.h"

/// Logs "proxying `logged_url`" with facility daemon and priority info, in
/// syslog(3)'s format, with the time stamp in local time. Connecting and
/// writing wait at most until `deadline`: TimedOut when a receiver is there
/// but has not taken the line by then. Done otherwise, also when no syslog
/// daemon listens or one refuses the line at once: then nothing is logged.
IoResult log_proxying(const char* logged_url, long long deadline);
