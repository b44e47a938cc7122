// The error replies: the table of every reply the proxy writes itself, and
// the one way to fail. An error reply is an HTTP/1.0 status line, fixed
// headers and a small HTML page; then the process ends with status 1.
#pragma once

#include "io/stream.h"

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
inline constexpr ErrorReply kReplyNoResponse{502, "Bad Gateway", "No response from the origin."};
inline constexpr ErrorReply kReplyRefused{503, "Service Unavailable", "Connection refused."};
inline constexpr ErrorReply kReplyOriginTimeout{504, "Gateway Timeout", "Origin timed out."};
inline constexpr ErrorReply kReplyLoop{508, "Loop Detected", "A request may not go through this proxy to itself."};
inline constexpr ErrorReply kReplyVersionNotSupported{505, "HTTP Version Not Supported", "HTTP version not supported."};
// clang-format on

/// Writes "Www, DD Mon YYYY HH:MM:SS GMT" (29 characters and a NUL) for
/// `time`, in UTC with English names whatever the locale.
void format_http_date(std::time_t time, char (&out)[30]);

/// The client, where every reply goes. Set once, before the first reply.
void reply_to(Peer& client);

/// From now on a reply page may follow what the client already has: the
/// tunnel's 408 after its 200 line. Elsewhere, once any byte of a response
/// has reached the client, a failure resets the connection instead, so that
/// no page lands inside the response.
void allow_page_after_output();

/// Exiting with unread client data would reset the connection and could
/// destroy the answer still in flight: this half-closes the connection and
/// reads what the client still sends, until it closes or kReplySeconds pass.
void linger_for_client();

/// Builds the whole reply (headers with the Date of now, and the page) in a
/// buffer of its own, ready for send_prepared_reply: the resolver's alarm
/// only writes it.
void prepare_reply(const ErrorReply& reply);

/// Writes the prepared reply in place of whatever the client's stream still
/// buffers, lingers for the client, and ends the process with status 1; or,
/// once the client has any byte of a response, resets the connection
/// without a byte more. Async-signal-safe: the resolver's alarm ends here.
/// Never blocks past kReplySeconds twice, however slowly the client reads.
[[noreturn]] void send_prepared_reply();

/// Ends the process with status 1 and the client's connection with a reset,
/// without a byte more: for a response that cannot be finished.
[[noreturn]] void reset_client();

/// Ends the process with status 1, writing nothing more.
[[noreturn]] void exit_failure();

/// Prepares the reply and sends it.
[[noreturn]] void reply_error(const ErrorReply& reply);
