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
    bool version_1_0; // the client spoke HTTP/1.0: no interim answers, no chunked body
};

/// Removes every trailing CR and LF of the `length` bytes of `line`, never
/// going before its first byte. Returns the new length.
std::size_t strip_line_end(char* line, std::size_t length);

/// Splits a request line into method, URL and protocol: runs of non-space
/// characters, the first at the very start, separated by a space and any
/// white space after it. Returns false unless all three are there.
bool split_request_line(const char* line, ProxyRequest& request);

/// False for a method that is not a token, or that equals one of RFC 9110
/// §9 but for letter case ("get", "Head"). Other methods go as they are.
bool is_acceptable_method(const char* method);

enum class VersionCheck { Supported, Malformed, Unsupported };

/// A protocol must be "HTTP/" DIGIT "." DIGIT; of those, major version 1
/// is Supported.
VersionCheck check_version(const char* protocol);

enum class TargetError { None, UnknownUrlType, BadUrl };

/// Derives host, port, path and mode from method and URL. May write "http"
/// over the URL's scheme letters. A CONNECT target is "host", "host:port" or
/// a bracketed IPv6 literal with an optional port; any other method needs an
/// http URL, whose path becomes an origin-form: after the authority only "/",
/// "?", "#" or the end may come, the fragment is cut off, and an OPTIONS
/// request without path or query asks for "*". An empty host, a port that
/// is not all digits, a backslash in the authority or a control byte
/// anywhere is BadUrl. Computes only; never replies.
TargetError derive_target(ProxyRequest& request);

/// Writes `url` for the log into `out`: a userinfo password (of an http URL
/// or a CONNECT target) becomes "***", a backslash two of them, and
/// control bytes and bytes of 0x80 and above "\xNN". `out` holds
/// 4 * strlen(url) + 1 bytes.
void format_log_url(const char* url, char* out);

/// Reads and splits the request line from the client, until `deadline`. A
/// method that is not acceptable or a malformed protocol gets the 400, a
/// major version other than 1 the 505.
void read_request_line(InStream& client_in, ProxyRequest& request, long long deadline);

/// Logs the request, waiting for the log until `deadline`, then derives its
/// target.
void parse_target(ProxyRequest& request, long long deadline);
