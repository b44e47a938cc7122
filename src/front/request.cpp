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

// Skips white space, then copies the non-empty word that follows.
bool scan_word(const char* at, char* out) {
    while (is_white(*at)) {
        ++at;
    }
    std::size_t length = 0;
    while (at[length] != '\0' && !is_white(at[length])) {
        ++length;
    }
    if (length == 0) {
        return false;
    }
    std::memcpy(out, at, length);
    out[length] = '\0';
    return true;
}

struct PortScan {
    const char* end = nullptr; // after the digits; nullptr when there are none
    bool in_range = false;     // 0 to 65535
    std::uint16_t port = 0;
};

// Skips white space, then reads an optionally signed decimal number.
PortScan scan_port(const char* at) {
    while (is_white(*at)) {
        ++at;
    }
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') {
        ++at;
    }
    PortScan scan;
    unsigned long value = 0;
    const char* digits = at;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (value <= 65535) {
            value = value * 10 + static_cast<unsigned long>(*at - '0');
        }
    }
    if (at == digits) {
        return scan;
    }
    scan.end = at;
    scan.in_range = value <= 65535 && !(negative && value != 0);
    scan.port = static_cast<std::uint16_t>(scan.in_range ? value : 0);
    return scan;
}

TargetError take_port(ProxyRequest& request, const PortScan& scan) {
    if (!scan.in_range) {
        return TargetError::BadUrl;
    }
    request.port = scan.port;
    return TargetError::None;
}

// True where an authority may end in an http URL: a path, a query, a
// fragment or the end of the URL.
bool ends_authority(char c) {
    return c == '\0' || c == '/' || c == '?' || c == '#';
}

// The origin-form for what follows the authority at `at`: the fragment is
// the client's and is cut off, an empty path becomes "/" (RFC 9112 §3.2.1).
void take_path(ProxyRequest& request, const char* at) {
    std::size_t length = std::strcspn(at, "#");
    std::size_t out = 0;
    if (at[0] != '/') {
        request.path[out++] = '/';
    }
    std::memcpy(request.path + out, at, length);
    request.path[out + length] = '\0';
}

// "[literal]" with an optional ":port"; for an http URL a path, a query or a
// fragment may follow.
TargetError derive_bracketed(ProxyRequest& request, const char* at, const char* limit,
                             bool with_path) {
    const char* close =
        static_cast<const char*>(std::memchr(at, ']', static_cast<std::size_t>(limit - at)));
    if (close == nullptr || close == at + 1) {
        return TargetError::BadUrl;
    }
    auto length = static_cast<std::size_t>(close - at - 1);
    std::memcpy(request.host, at + 1, length);
    request.host[length] = '\0';
    const char* after = close + 1;
    if (*after == ':') {
        PortScan scan = scan_port(after + 1);
        if (scan.end == nullptr || take_port(request, scan) != TargetError::None) {
            return TargetError::BadUrl;
        }
        after = scan.end;
        if (!with_path) {
            return TargetError::None; // like "host:port", whatever follows the digits is ignored
        }
    }
    if (!with_path) {
        return *after == '\0' ? TargetError::None : TargetError::BadUrl;
    }
    if (!ends_authority(*after)) {
        return TargetError::BadUrl;
    }
    take_path(request, after);
    return TargetError::None;
}

// The forms "http://%[^:/]:%d%s", "http://%[^/]%s", "http://%[^:/]:%d" and
// "http://%[^/]", applied to what follows the userinfo, with the authority
// ending at a "/", a "?" or a "#", and the port's digits followed by nothing
// else: "http://h:80x/y" is refused, not sent as "x/y".
TargetError derive_http(ProxyRequest& request) {
    const char* rest = request.url + 7;
    const char* authority_end = rest + std::strcspn(rest, "/?#");
    for (const char* at = rest; at < authority_end; ++at) {
        if (*at == '@') {
            rest = at + 1; // the host follows the last "@"; the userinfo is never a host
        }
    }
    request.port = kDefaultHttpPort;
    if (*rest == '[') {
        return derive_bracketed(request, rest, authority_end, true);
    }
    if (const char* at = scan_run(rest, ":/?#", request.host); at != nullptr && *at == ':') {
        PortScan scan = scan_port(at + 1);
        if (scan.end != nullptr) {
            if (!ends_authority(*scan.end)) {
                return TargetError::BadUrl;
            }
            take_path(request, scan.end);
            return take_port(request, scan);
        }
    }
    // No port: a colon without digits after it stays in the host.
    if (scan_run(rest, "/?#", request.host) == nullptr) {
        return TargetError::BadUrl;
    }
    take_path(request, authority_end);
    return TargetError::None;
}

// True when the text holds a control byte, a tab included.
bool has_control_byte(const char* text) {
    for (; *text != '\0'; ++text) {
        auto byte = static_cast<unsigned char>(*text);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

// The forms "%[^:]:%d" and "%s", in this order.
TargetError derive_tunnel(ProxyRequest& request) {
    const char* url = request.url;
    request.port = kDefaultTunnelPort;
    if (*url == '[') {
        return derive_bracketed(request, url, url + std::strlen(url), false);
    }
    if (const char* at = scan_run(url, ":", request.host); at != nullptr && *at == ':') {
        PortScan scan = scan_port(at + 1);
        if (scan.end != nullptr) {
            return take_port(request, scan);
        }
    }
    // The URL never begins with white space, so this always yields a host.
    scan_word(url, request.host);
    return TargetError::None;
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

TargetError derive_target(ProxyRequest& request) {
    if (strncasecmp(request.url, "http://", 7) == 0) {
        std::memcpy(request.url, "http", 4);
        request.mode = RelayMode::Http;
        return has_control_byte(request.url) ? TargetError::BadUrl : derive_http(request);
    }
    if (std::strcmp(request.method, "CONNECT") == 0) {
        request.mode = RelayMode::Tunnel;
        return has_control_byte(request.url) ? TargetError::BadUrl : derive_tunnel(request);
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
    if (!split_request_line(line, request) || has_control_byte(request.method) ||
        has_control_byte(request.protocol)) {
        reply_error(kReplyBadRequestLine);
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
