// Reads the one request line a client sends and derives the origin from its
// target. What follows the line (headers, body) stays in the client stream
// for the relay.
#pragma once

#include "constants.h"
#include "io/stream.h"

#include <cstddef>
#include <cstdint>

enum class RelayMode { Http, Tunnel };

struct ProxyRequest {
    char method[kLineMax]; // the request line's three fields, as sent
    char url[kLineMax];
    char protocol[kLineMax];
    char host[kLineMax]; // as written in the URL, brackets removed
    std::uint16_t port;
    char path[kLineMax]; // what to ask the origin for; Http only
    RelayMode mode;
};

/// Removes every trailing CR and LF of the `length` bytes of `line`, never
/// going before its first byte. Returns the new length.
std::size_t strip_line_end(char* line, std::size_t length);

/// Splits a request line into method, URL and protocol: runs of non-space
/// characters, the first at the very start, separated by a space and any
/// white space after it. Returns false unless all three are there.
bool split_request_line(const char* line, ProxyRequest& request);

enum class TargetError { None, UnknownUrlType, BadUrl };

/// Derives host, port, path and mode from method and URL. May write "http"
/// over the URL's scheme letters. The path is an origin-form: after the
/// authority only "/", "?", "#" or the end may come, and the fragment is cut
/// off. A URL holding a control byte is BadUrl. Computes only; never replies.
TargetError derive_target(ProxyRequest& request);

/// Writes `url` for the log into `out`: a userinfo password (of an http URL
/// or a CONNECT target) becomes "***", a backslash two of them, and
/// control bytes and bytes of 0x80 and above "\xNN". `out` holds
/// 4 * strlen(url) + 1 bytes.
void format_log_url(const char* url, char* out);

/// Reads and splits the request line from the client, until `deadline`; a
/// method or protocol that holds a control byte (a tab or a bare CR
/// included) is refused.
void read_request_line(InStream& client_in, ProxyRequest& request, long long deadline);

/// Logs the request, waiting for the log until `deadline`, then derives its
/// target.
void parse_target(ProxyRequest& request, long long deadline);
