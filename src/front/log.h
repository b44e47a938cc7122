// The one system log line of a request, written to the local syslog socket
// by the program itself, the same whichever C library it is linked with.
#pragma once

/// Logs "proxying `logged_url`" with facility daemon and priority info, in
/// syslog(3)'s format, with the time stamp in local time. Nothing is logged
/// when no syslog daemon listens; the request goes on all the same.
void log_proxying(const char* logged_url);
