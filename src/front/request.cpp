#include "front/request.h"

#include "front/log.h"
#include "front/reply.h"
#include "io/stream.h"
#include "text.h"

#include <cstring>
#include <strings.h>

namespace {

// Copies the non-empty run of bytes at `at` that holds none of `stops` into
// `out`. Returns the byte after the run, or nullptr when the run is empty.
const char* scan_run(const char* at, const char* stops, char* out) {
    std::size_t length = std::strcspn(at, stops);
    if (length == 0) {
        return nullptr;
    }
    std::memcpy(out, at, length);
    out[length] = '\0';
    return at + length;
}

struct PortScan {
    const char* end = nullptr; // after the digits; nullptr when there are none
    bool in_range = false;     // 0 to 65535
    std::uint16_t port = 0;
};

// Reads the decimal digits of a port: no sign, no white space.
PortScan scan_port(const char* at) {
    PortScan scan;
    unsigned long value = 0;
    const char* digits = at;
    for (; is_digit(*at); ++at) {
        if (value <= 65535) {
            value = value * 10 + static_cast<unsigned long>(*at - '0');
        }
    }
    if (at == digits) {
        return scan;
    }
    scan.end = at;
    scan.in_range = value <= 65535;
    scan.port = static_cast<std::uint16_t>(scan.in_range ? value : 0);
    return scan;
}

// Takes a port that runs up to `end` exactly.
TargetError take_port(ProxyRequest& request, const char* at, const char* end) {
    PortScan scan = scan_port(at);
    if (scan.end != end || !scan.in_range) {
        return TargetError::BadUrl;
    }
    request.port = scan.port;
    return TargetError::None;
}

// Copies the host name [at, end) into the request: it must not be empty,
// and it holds none of the bytes that some parser would read as the end of
// a host or of the authority, so that no name is looked up that the next
// recipient would read as another host.
TargetError take_host(ProxyRequest& request, const char* at, const char* end) {
    auto length = static_cast<std::size_t>(end - at);
    if (length == 0) {
        return TargetError::BadUrl;
    }
    for (const char* c = at; c < end; ++c) {
        if (std::strchr(":[]@\\/?#", *c) != nullptr) {
            return TargetError::BadUrl;
        }
    }
    std::memcpy(request.host, at, length);
    request.host[length] = '\0';
    return TargetError::None;
}

// The origin-form for what follows the authority at `at`: the fragment is
// the client's and is cut off, an empty path becomes "/" (RFC 9112 §3.2.1),
// or "*" for OPTIONS without a query (§3.2.4).
void take_path(ProxyRequest& request, const char* at) {
    std::size_t length = std::strcspn(at, "#");
    if (length == 0 && std::strcmp(request.method, "OPTIONS") == 0) {
        std::memcpy(request.path, "*", 2);
        return;
    }
    std::size_t out = 0;
    if (at[0] != '/') {
        request.path[out++] = '/';
    }
    std::memcpy(request.path + out, at, length);
    request.path[out + length] = '\0';
}

// "[literal]" with an optional ":port", up to `limit`, the end of the
// authority.
TargetError derive_bracketed(ProxyRequest& request, const char* at, const char* limit) {
    const char* close =
        static_cast<const char*>(std::memchr(at, ']', static_cast<std::size_t>(limit - at)));
    if (close == nullptr || close == at + 1) {
        return TargetError::BadUrl;
    }
    auto length = static_cast<std::size_t>(close - at - 1);
    std::memcpy(request.host, at + 1, length);
    request.host[length] = '\0';
    const char* after = close + 1;
    if (after == limit) {
        return TargetError::None;
    }
    return *after == ':' ? take_port(request, after + 1, limit) : TargetError::BadUrl;
}

// "host" or "host:port" up to `limit`, the end of the authority; a bracketed
// literal for an IPv6 host. A colon is followed by the port's digits and
// nothing else: "h:", "h:+80" and "h:80x" are refused, not looked up.
TargetError derive_authority(ProxyRequest& request, const char* at, const char* limit) {
    if (*at == '[') {
        return derive_bracketed(request, at, limit);
    }
    const char* colon =
        static_cast<const char*>(std::memchr(at, ':', static_cast<std::size_t>(limit - at)));
    TargetError error = take_host(request, at, colon != nullptr ? colon : limit);
    if (error != TargetError::None || colon == nullptr) {
        return error;
    }
    return take_port(request, colon + 1, limit);
}

// An http URL: the authority ends at a "/", a "?" or a "#"; the host
// follows the last "@" (the userinfo is never a host). A backslash in the
// authority is refused: WHATWG parsers read it as the start of the path.
TargetError derive_http(ProxyRequest& request) {
    const char* rest = request.url + 7;
    const char* authority_end = rest + std::strcspn(rest, "/?#");
    for (const char* at = rest; at < authority_end; ++at) {
        if (*at == '\\') {
            return TargetError::BadUrl;
        }
        if (*at == '@') {
            rest = at + 1;
        }
    }
    request.port = kDefaultHttpPort;
    TargetError error = derive_authority(request, rest, authority_end);
    if (error == TargetError::None) {
        take_path(request, authority_end);
    }
    return error;
}

// The authority-form of RFC 9112 §3.2.3, with the port optional: "host",
// "host:port" or a bracketed literal with an optional port. An absolute
// URL, a userinfo or a path is refused.
TargetError derive_tunnel(ProxyRequest& request) {
    request.port = kDefaultTunnelPort;
    return derive_authority(request, request.url, request.url + std::strlen(request.url));
}

// The methods of RFC 9110 §9. Methods are case-sensitive, yet origins
// disagree on one of these in other letter case: one runs "get" as GET,
// another refuses it, a third takes it for an unknown method.
constexpr const char* kStandardMethods[] = {"GET",    "HEAD",    "POST",    "PUT",
                                            "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool is_token(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (!is_token_char(*text)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::size_t strip_line_end(char* line, std::size_t length) {
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) {
        --length;
    }
    line[length] = '\0';
    return length;
}

bool split_request_line(const char* line, ProxyRequest& request) {
    char* fields[] = {request.method, request.url, request.protocol};
    const char* at = line;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*at != ' ') {
                return false;
            }
            while (is_white(*at)) {
                ++at;
            }
        }
        at = scan_run(at, " ", fields[i]);
        if (at == nullptr) {
            return false;
        }
    }
    return true;
}

bool is_acceptable_method(const char* method) {
    if (!is_token(method)) {
        return false;
    }
    for (const char* standard : kStandardMethods) {
        if (strcasecmp(method, standard) == 0) {
            return std::strcmp(method, standard) == 0;
        }
    }
    return true;
}

VersionCheck check_version(const char* protocol) {
    if (std::strncmp(protocol, "HTTP/", 5) != 0 || !is_digit(protocol[5]) || protocol[6] != '.' ||
        !is_digit(protocol[7]) || protocol[8] != '\0') {
        return VersionCheck::Malformed;
    }
    return protocol[5] == '1' ? VersionCheck::Supported : VersionCheck::Unsupported;
}

TargetError derive_target(ProxyRequest& request) {
    std::size_t length = std::strlen(request.url);
    if (std::strcmp(request.method, "CONNECT") == 0) {
        request.mode = RelayMode::Tunnel;
        return has_control(request.url, length) ? TargetError::BadUrl : derive_tunnel(request);
    }
    if (strncasecmp(request.url, "http://", 7) == 0) {
        std::memcpy(request.url, "http", 4);
        request.mode = RelayMode::Http;
        return has_control(request.url, length) ? TargetError::BadUrl : derive_http(request);
    }
    return TargetError::UnknownUrlType;
}

void format_log_url(const char* url, char* out) {
    const char* secret = nullptr; // the userinfo password, [secret, secret_end)
    const char* secret_end = nullptr;
    // The authority follows the scheme, or is the whole of a CONNECT target.
    const char* scheme_end = std::strstr(url, "://");
    const char* authority = scheme_end != nullptr ? scheme_end + 3 : url;
    const char* authority_end = authority + std::strcspn(authority, "/");
    const char* last_at = nullptr;
    for (const char* at = authority; at < authority_end; ++at) {
        if (*at == '@') {
            last_at = at;
        }
    }
    if (last_at != nullptr) {
        const void* colon =
            std::memchr(authority, ':', static_cast<std::size_t>(last_at - authority));
        if (colon != nullptr) {
            secret = static_cast<const char*>(colon) + 1;
            secret_end = last_at;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char* at = url; *at != '\0'; ++at) {
        if (at == secret) {
            // The password may be empty: "***" all the same, once.
            std::memcpy(out, "***", 3);
            out += 3;
            at = secret_end;
            secret = nullptr;
        }
        auto byte = static_cast<unsigned char>(*at);
        if (byte == '\\') {
            *out++ = '\\'; // so that no literal "\\x0a" passes for an escaped byte
            *out++ = '\\';
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Control bytes, and every byte above ASCII: a URL is ASCII, and
            // a log viewer may read C1 controls or U+2028 as a line break.
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 15];
        } else {
            *out++ = *at;
        }
    }
    *out = '\0';
}

void read_request_line(InStream& client_in, ProxyRequest& request, long long deadline) {
    static char line[kLineMax];
    std::size_t length = 0;
    IoResult result = read_line(client_in, line, sizeof line, deadline, length);
    if (result == IoResult::TimedOut) {
        reply_error(kReplyTimeout);
    }
    if (length == 0) {
        reply_error(kReplyNoRequest);
    }
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
        // The line filled the buffer: only its line end may follow, and it
        // is taken whole, so that none of it is read later as a header.
        for (;;) {
            result = fill(client_in, deadline);
            if (result == IoResult::TimedOut) {
                reply_error(kReplyTimeout);
            }
            if (result != IoResult::Done) {
                break;
            }
            char next = client_in.bytes[client_in.head];
            if (next != '\r' && next != '\n') {
                reply_error(kReplyLineTooLong);
            }
            consume(client_in, 1);
            if (next == '\n') {
                break;
            }
        }
    }
    strip_line_end(line, std::strlen(line));
    if (!split_request_line(line, request) || !is_acceptable_method(request.method)) {
        reply_error(kReplyBadRequestLine);
    }
    switch (check_version(request.protocol)) {
    case VersionCheck::Supported:
        request.version_1_0 = std::strcmp(request.protocol, "HTTP/1.0") == 0;
        return;
    case VersionCheck::Malformed:
        reply_error(kReplyBadRequestLine);
    case VersionCheck::Unsupported:
        reply_error(kReplyVersionNotSupported);
    }
}

void parse_target(ProxyRequest& request, long long deadline) {
    static char logged[4 * kLineMax];
    format_log_url(request.url, logged);
    if (log_proxying(logged, deadline) == IoResult::TimedOut) {
        reply_error(kReplyTimeout); // a line that no receiver took is no request served
    }
    switch (derive_target(request)) {
    case TargetError::None:
        return;
    case TargetError::UnknownUrlType:
        reply_error(kReplyUnknownUrlType);
    case TargetError::BadUrl:
        reply_error(kReplyBadUrl);
    }
}
