// The error replies: the table of every reply the proxy writes itself, and
// the one way to fail. An error reply is an HTTP/1.0 status line, fixed
// headers and a small HTML page; then the process ends with status 1.
#pragma once

#include <ctime>

struct ErrorReply {
    int status;
    const char* title;
    const char* text;
};

// One row per reply, kept on one line each.
// clang-format off
inline constexpr ErrorReply kReplyNoRequest{400, "Bad Request", "No request found."};
inline constexpr ErrorReply kReplyBadRequestLine{400, "Bad Request", "Can't parse request."};
inline constexpr ErrorReply kReplyUnknownUrlType{400, "Bad Request", "Unknown URL type."};
inline constexpr ErrorReply kReplyBadUrl{400, "Bad Request", "Can't parse URL."};
inline constexpr ErrorReply kReplyBadHeader{400, "Bad Request", "Malformed request header."};
inline constexpr ErrorReply kReplyUnknownHost{404, "Not Found", "Unknown host."};
inline constexpr ErrorReply kReplyTimeout{408, "Request Timeout", "Request timed out."};
inline constexpr ErrorReply kReplyLineTooLong{414, "URI Too Long", "Request line too long."};
inline constexpr ErrorReply kReplyHeaderTooLong{431, "Request Header Fields Too Large", "Request header too long."};
inline constexpr ErrorReply kReplyNoSocket{500, "Internal Error", "Couldn't create socket."};
inline constexpr ErrorReply kReplyBadResponse{502, "Bad Gateway", "Malformed response from the origin."};
inline constexpr ErrorReply kReplyRefused{503, "Service Unavailable", "Connection refused."};
// clang-format on

/// Seconds that writing an error reply may take, and again that the client
/// may take to stop sending before the connection is closed.
inline constexpr int kReplySeconds = 2;

/// Writes "Www, DD Mon YYYY HH:MM:SS GMT" (29 characters and a NUL) for
/// `time`, in UTC with English names whatever the locale.
void format_http_date(std::time_t time, char (&out)[30]);

/// Puts the status line and headers of a reply into standard output's buffer.
void write_reply_headers(int status, const char* title);

/// Exiting with unread client data would reset the connection and could
/// destroy the answer still in flight: this half-closes the connection and
/// reads what the client still sends, until it closes or kReplySeconds pass.
void linger_for_client();

/// Writes the reply after whatever is already buffered for the client, then
/// half-closes the connection and reads what the client still sends, so that
/// the reply is not lost to a reset, and ends the process with status 1.
/// Safe to call from the watchdog's handler: it uses async-signal-safe calls
/// only and never blocks past kReplySeconds twice, however slowly the client
/// reads: what is left unwritten by then is dropped.
[[noreturn]] void reply_error(int status, const char* title, const char* text);
[[noreturn]] inline void reply_error(const ErrorReply& reply) {
    reply_error(reply.status, reply.title, reply.text);
}
