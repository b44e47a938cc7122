// Fuzzes request-line intake and target parsing: the line as the client
// stream delivers it (at most 9999 bytes, up to its first line feed), cut at
// its first NUL, stripped of its line end, split into three fields, its
// target derived and its log text formatted. Checks properties, not just the
// absence of crashes:
//   - the split agrees with sscanf's "%[^ ] %[^ ] %[^ ]", field for field;
//   - host, port and path are pieces of the URL, in their places, the host
//     never empty and free of ':', '[', ']', '@' and '\\', the port all
//     digits up to the end of the authority, the path an origin-form without
//     the fragment ("*" for OPTIONS without path or query), and a URL with a
//     control byte refused;
//   - the scheme's letter case changes nothing;
//   - the log text fits its buffer, holds no control byte and no password.

#include "constants.h"
#include "front/request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "property violated: %s\nline: ", what);
    for (char c : line) {
        std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

ProxyRequest request;
ProxyRequest again;
char scanned[3][kLineMax];

void check_strip(const char* original, std::size_t length, const char* stripped, std::size_t kept) {
    std::string_view line(original, length);
    if (kept > length || std::strlen(stripped) != kept ||
        std::memcmp(original, stripped, kept) != 0) {
        fail("strip_line_end keeps a prefix", line);
    }
    if (kept > 0 && (stripped[kept - 1] == '\r' || stripped[kept - 1] == '\n')) {
        fail("strip_line_end leaves no CR or LF at the end", line);
    }
    for (std::size_t i = kept; i < length; ++i) {
        if (original[i] != '\r' && original[i] != '\n') {
            fail("strip_line_end removes only CR and LF", line);
        }
    }
}

void check_split(const char* line, bool split) {
    // The three fields can each be as long as the line; kLineMax - 1 bounds them.
    int items =
        std::sscanf(line, "%9999[^ ] %9999[^ ] %9999[^ ]", scanned[0], scanned[1], scanned[2]);
    if (split != (items == 3)) {
        fail("split_request_line agrees with sscanf on success", line);
    }
    if (split && (std::strcmp(scanned[0], request.method) != 0 ||
                  std::strcmp(scanned[1], request.url) != 0 ||
                  std::strcmp(scanned[2], request.protocol) != 0)) {
        fail("split_request_line agrees with sscanf on every field", line);
    }
}

// Reads the port's digits. Returns false when there are none; `end` is the
// byte after them.
bool reference_port(std::string_view text, long long& value, std::size_t& end) {
    std::size_t at = 0;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value < 1000000) {
            value = value * 10 + (text[at] - '0');
        }
    }
    end = at;
    return at > 0;
}

bool plain_host(std::string_view host) {
    return !host.empty() && host.find_first_of(":[]@\\/?#") == std::string_view::npos;
}

// Host, port and path of an http:// target, checked against the URL text.
void check_http_target(std::string_view url) {
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1); // the host follows the userinfo
    }
    std::string_view host = request.host;
    if (authority.find('\\') != std::string_view::npos) {
        fail("an authority with a backslash is refused", url);
    }
    std::string_view after;
    if (!rest.starts_with('[') && !plain_host(host)) {
        fail("the host is a non-empty run without ':', '[', ']', '@', '\\', '/', '?' or '#'", url);
    }
    if (rest.starts_with('[')) {
        if (rest.substr(1, host.size()) != host || rest.substr(1 + host.size(), 1) != "]") {
            fail("a bracketed host is what the brackets hold", url);
        }
        after = rest.substr(host.size() + 2);
    } else {
        if (!rest.starts_with(host)) {
            fail("the host opens the authority", url);
        }
        after = rest.substr(host.size());
    }
    std::string_view path_text = after;
    if (after.starts_with(':')) {
        long long port = 0;
        std::size_t end = 0;
        if (!reference_port(after.substr(1), port, end) || port < 0 || port > 65535 ||
            port != request.port) {
            fail("the port is the number that follows the host's colon", url);
        }
        path_text = after.substr(1 + end);
        if (!path_text.empty() && path_text.find_first_of("/?#") != 0) {
            fail("nothing but digits follows the port's colon", url);
        }
    } else if (request.port != kDefaultHttpPort) {
        fail("without a colon after the host the port is 80", url);
    }
    if (!path_text.empty() && path_text.find_first_of("/?#") != 0) {
        fail("only a path, a query or a fragment follows the authority", url);
    }
    std::string word(path_text.substr(0, path_text.find('#')));
    if (word.empty() && std::strcmp(request.method, "OPTIONS") == 0) {
        word = "*";
    } else if (!word.starts_with('/')) {
        word.insert(0, "/");
    }
    if (request.path != word) {
        fail("the path is what follows host and port, cut at '#' and led by \"/\"", url);
    }
}

void check_tunnel_target(std::string_view url) {
    std::string_view host = request.host;
    std::string_view rest = url;
    if (rest.starts_with('[')) {
        if (rest.substr(1, host.size()) != host || rest.substr(1 + host.size(), 1) != "]") {
            fail("a bracketed tunnel host is what the brackets hold", url);
        }
        rest.remove_prefix(host.size() + 2);
    } else {
        if (!plain_host(host) || !rest.starts_with(host)) {
            fail("the tunnel host opens the target, a plain host", url);
        }
        rest.remove_prefix(host.size());
    }
    if (rest.starts_with(':')) {
        long long port = 0;
        std::size_t end = 0;
        if (!reference_port(rest.substr(1), port, end) || port != request.port ||
            end + 1 != rest.size()) {
            fail("the tunnel port is the number after the colon, and all that follows", url);
        }
    } else if (!rest.empty() || request.port != kDefaultTunnelPort) {
        fail("without a colon the tunnel port is 443", url);
    }
}

void check_target(const std::string& url) {
    TargetError error = derive_target(request);
    bool connect = std::strcmp(request.method, "CONNECT") == 0;
    bool http = !connect && url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
    if (connect) {
        if (request.mode != RelayMode::Tunnel || error == TargetError::UnknownUrlType) {
            fail("CONNECT is a tunnel, whatever its target", url);
        }
    } else if (http) {
        if (request.mode != RelayMode::Http || error == TargetError::UnknownUrlType ||
            std::strncmp(request.url, "http://", 7) != 0 ||
            std::strcmp(request.url + 7, url.c_str() + 7) != 0) {
            fail("an http:// URL in any case is Http, its scheme rewritten only", url);
        }
    } else if (error != TargetError::UnknownUrlType) {
        fail("anything else is an unknown URL type", url);
    }
    bool control = false;
    for (char c : url) {
        control = control || static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
    }
    if (control && error != TargetError::BadUrl && error != TargetError::UnknownUrlType) {
        fail("an http URL or a CONNECT target with a control byte is refused", url);
    }
    if (error != TargetError::None) {
        return;
    }
    if (http) {
        check_http_target(request.url);
        // The same URL with its scheme in capitals yields the same target.
        std::memcpy(&again, &request, sizeof again);
        std::memcpy(again.url, "HTTP", 4);
        if (derive_target(again) != TargetError::None ||
            std::strcmp(again.host, request.host) != 0 || again.port != request.port ||
            std::strcmp(again.path, request.path) != 0) {
            fail("the scheme's letter case changes nothing", url);
        }
    } else {
        check_tunnel_target(request.url);
    }
}

// What the log must show: the URL with a userinfo password (after the
// scheme, or at the start of a CONNECT target) as "***", a backslash
// doubled and every control byte as \xNN.
std::string expected_log(std::string_view url) {
    std::size_t secret = std::string_view::npos;
    std::size_t secret_end = 0;
    {
        std::size_t scheme = url.find("://");
        std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
        std::string_view authority = url.substr(start);
        authority = authority.substr(0, authority.find('/'));
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::size_t colon = authority.substr(0, at).find(':');
            if (colon != std::string_view::npos) {
                secret = start + colon + 1;
                secret_end = start + at;
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (i == secret) {
            out += "***";   // an empty password too
            i = secret_end; // the "@"
        }
        auto byte = static_cast<unsigned char>(url[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += url[i];
        }
    }
    return out;
}

void check_log(const std::string& url) {
    // Exactly the room the contract promises, so that ASan sees an overrun.
    std::size_t room = 4 * url.size() + 1;
    char* out = static_cast<char*>(std::malloc(room));
    format_log_url(url.c_str(), out);
    std::string_view logged(out, std::strlen(out));
    for (char c : logged) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            fail("the log text is printable ASCII", url);
        }
    }
    if (logged != expected_log(url)) {
        fail("the log text is the URL, password masked, backslashes, control bytes and bytes "
             "above ASCII escaped",
             url);
    }
    std::free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As read_line delivers it: up to the first line feed, at most 9999 bytes.
    static char line[kLineMax];
    std::size_t length = size < kLineMax - 1 ? size : kLineMax - 1;
    if (const void* newline = std::memchr(data, '\n', length); newline != nullptr) {
        length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - data) + 1;
    }
    std::memcpy(line, data, length);
    line[length] = '\0';

    // The text ends at its first NUL byte.
    std::size_t text = std::strlen(line);
    static char original[kLineMax];
    std::memcpy(original, line, text + 1);
    std::size_t kept = strip_line_end(line, text);
    check_strip(original, text, line, kept);

    std::memset(&request, 0, sizeof request);
    bool split = split_request_line(line, request);
    check_split(line, split);
    if (!split) {
        return 0;
    }
    std::string url = request.url;
    check_log(url);
    check_target(url);
    return 0;
}
