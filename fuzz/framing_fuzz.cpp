// Fuzzes the header-block rules and the body framing of an HTTP message.
// The first input byte picks the check and seeds how the bytes are cut into
// pieces; the rest is the message text. Properties:
//   chunked scan  - the same verdict and the same count of body bytes however
//                   the body is cut into pieces as it arrives, and the verdict
//                   of an independent decoder of the same grammar: where the
//                   chunks end (the trailer section is a header block), or
//                   the byte that breaks them;
//   chunked body  - a body the harness encodes (any chunk sizes, leading
//                   zeros, letter case, extensions, trailers) is taken up to
//                   its trailer section, byte for byte;
//   header block  - a block with a NUL is refused; a forwarded one has lines
//                   that end in CR LF and hold no other control byte but
//                   HTAB, token field names with a colon, no hop-by-hop
//                   field, one Host (a request's, first), one Content-Length
//                   at most (none beside Transfer-Encoding) that strtoll
//                   reads as the content length, Transfer-Encoding only as
//                   "chunked", Via then Connection: close last (interim
//                   responses: Via last) and a status line
//                   "HTTP/1.1 ddd SP" whose code is the status; and a
//                   rewritten block, its Via line taken out, is rewritten
//                   to itself.

#include "constants.h"
#include "relay/framing.h"
#include "relay/head.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "property violated: %s\ninput (%zu bytes): ", what, input.size());
    for (std::size_t i = 0; i < input.size() && i < 400; ++i) {
        std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(input[i]));
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

// A small deterministic generator for cut points and encodings.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    }
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }
};

// ------------------------------------------------------------ chunked scan

enum class Verdict { Done, Broken, Incomplete };

struct Reference {
    Verdict verdict;
    std::size_t at; // Done: bytes of the body; Broken: index of the offending byte
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

constexpr std::size_t kSizeDigitsMax = 16;

// The grammar the scanner follows, decoded line by line over the whole text:
//   chunk    = 1*16HEX [";" ext] EOL data EOL     (size below 2^63)
//   last     = 1*16("0") [";" ext] EOL, where the trailer section begins
//   EOL      = CRLF; ext holds no control byte but HTAB
Reference reference_chunked(std::string_view body) {
    std::size_t at = 0;
    auto incomplete = [&] { return Reference{Verdict::Incomplete, body.size()}; };
    auto broken = [&](std::size_t where) { return Reference{Verdict::Broken, where}; };
    // Takes the CR LF at `at`; a verdict when it is not there.
    auto take_line_end = [&]() -> std::optional<Reference> {
        if (body[at] != '\r') {
            return broken(at);
        }
        if (++at == body.size()) {
            return incomplete();
        }
        if (body[at] != '\n') {
            return broken(at);
        }
        ++at;
        return std::nullopt;
    };
    for (;;) {
        // Size line.
        std::uint64_t size = 0;
        std::size_t digits = at;
        while (at < body.size() && is_hex(body[at])) {
            char c = body[at];
            // is_hex() holds, so either arm is a digit value of 0 to 15.
            auto digit = static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            if (at - digits == kSizeDigitsMax ||
                size > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 16) {
                return broken(at);
            }
            size = size * 16 + digit;
            ++at;
        }
        if (at == body.size()) {
            return incomplete();
        }
        if (at == digits) {
            return broken(at);
        }
        if (body[at] == ';') {
            ++at;
            while (at < body.size() && body[at] != '\r') {
                if (is_control(body[at])) {
                    return broken(at);
                }
                ++at;
            }
            if (at == body.size()) {
                return incomplete();
            }
        }
        if (auto stop = take_line_end()) {
            return *stop;
        }
        if (size == 0) {
            return {Verdict::Done, at};
        }
        // Data and its line end.
        if (body.size() - at <= size) {
            return incomplete();
        }
        at += size;
        if (auto stop = take_line_end()) {
            return *stop;
        }
    }
}

struct Scanned {
    ChunkedScan scan;
    std::size_t taken = 0;
};

Scanned scan_in_pieces(std::string_view body, Rng& rng, std::size_t max_piece) {
    Scanned result;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t piece = 1 + rng.below(max_piece);
        if (piece > body.size() - at) {
            piece = body.size() - at;
        }
        std::size_t taken = scan_chunked(result.scan, body.data() + at, piece);
        if (taken > piece) {
            fail("scan_chunked takes no more than it is given", body);
        }
        result.taken += taken;
        if (taken < piece) {
            if (!chunked_scan_stopped(result.scan)) {
                fail("scan_chunked leaves bytes only once finished", body);
            }
            break;
        }
        at += piece;
    }
    if (chunked_scan_stopped(result.scan) &&
        scan_chunked(result.scan, body.data(), body.size()) != 0) {
        fail("a finished scan takes nothing more", body);
    }
    return result;
}

void check_chunked_scan(std::string_view body, Rng& rng) {
    Rng whole_rng{0};
    Scanned whole = scan_in_pieces(body, whole_rng, body.size() + 1);
    Scanned cut = scan_in_pieces(body, rng, 1 + rng.below(64));
    Scanned bytes = scan_in_pieces(body, rng, 1);
    for (const Scanned* other : {&cut, &bytes}) {
        if (other->scan.state != whole.scan.state || other->taken != whole.taken ||
            (!chunked_scan_stopped(whole.scan) && other->scan.remaining != whole.scan.remaining)) {
            fail("the verdict does not depend on how the body is cut", body);
        }
    }
    Reference expected = reference_chunked(body);
    switch (expected.verdict) {
    case Verdict::Done:
        if (whole.scan.state != ChunkState::Trailers || whole.taken != expected.at) {
            fail("the chunks end where the reference decoder ends them", body);
        }
        break;
    case Verdict::Broken:
        if (whole.scan.state != ChunkState::Broken || whole.taken != expected.at) {
            fail("a broken body stops at the byte that breaks it", body);
        }
        break;
    case Verdict::Incomplete:
        if (chunked_scan_stopped(whole.scan) || whole.taken != body.size()) {
            fail("an unfinished body takes every byte and goes on", body);
        }
        break;
    }
}

// Encodes `payload` as a chunked body in the many ways a sender may, appends
// what follows the message, and checks the scan takes exactly the body.
void check_chunked_encoding(std::string_view payload, Rng& rng) {
    std::string body;
    std::size_t at = 0;
    while (at < payload.size()) {
        std::size_t size = 1 + rng.below(rng.below(4) == 0 ? payload.size() - at : 16);
        if (size > payload.size() - at) {
            size = payload.size() - at;
        }
        char digits[32];
        std::snprintf(digits, sizeof digits, rng.below(2) == 0 ? "%0*zx" : "%0*zX",
                      static_cast<int>(rng.below(kSizeDigitsMax + 1)), size);
        body += digits;
        if (rng.below(3) == 0) {
            body += rng.below(2) == 0 ? ";name=\"va;l\"" : ";x";
        }
        body += "\r\n";
        body.append(payload.substr(at, size));
        body += "\r\n";
        at += size;
    }
    body += std::string(1 + rng.below(3), '0');
    body += rng.below(2) == 0 ? "\r\n" : ";last\r\n";
    std::size_t length = body.size();
    for (std::size_t trailers = rng.below(3); trailers > 0; --trailers) {
        body += "X-Check: 1\r\n"; // the trailer section is never taken
    }
    body += "\r\nHTTP/1.1 200 OK\r\n";
    Scanned scanned = scan_in_pieces(body, rng, 1 + rng.below(100));
    if (scanned.scan.state != ChunkState::Trailers || scanned.taken != length) {
        fail("an encoded body is taken up to its trailer section", body);
    }
}

// ------------------------------------------------------------ header block

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool named(std::string_view name, const char* other) {
    return name.size() == std::strlen(other) && strncasecmp(name.data(), other, name.size()) == 0;
}

// What a forwarded block must look like, worked out from its bytes alone.
void check_forwarded(std::string_view block, std::string_view forwarded, const HeadRewrite& head,
                     bool response) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < forwarded.size();) {
        std::size_t end = forwarded.find('\n', at);
        if (end == std::string_view::npos) {
            fail("every forwarded line ends in a line feed", block);
        }
        lines.push_back(forwarded.substr(at, end + 1 - at));
        at = end + 1;
    }
    if (lines.empty() || lines.back() != "\r\n") {
        fail("the forwarded block ends in its terminator line", block);
    }
    lines.pop_back();
    bool interim = response && head.complete && is_interim_status(head.facts.status_code);
    if (!interim) {
        if (lines.empty() || lines.back() != "Connection: close\r\n") {
            fail("Connection: close is the last field line", block);
        }
        lines.pop_back();
    }
    if (lines.empty() || lines.back().substr(0, 7) != "Via: 1." ||
        lines.back().substr(8) != " wickerferry\r\n" ||
        (!response && lines.back() != "Via: 1.1 wickerferry\r\n")) {
        fail("the proxy's Via comes after the fields", block);
    }
    lines.pop_back();
    if (!response && (lines.empty() || lines[0] != "Host: h\r\n")) {
        fail("a request's Host comes from its target, first", block);
    }
    int hosts = 0;
    int lengths = 0;
    bool coded = false;
    std::string_view length_value;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() < 2 || lines[i][lines[i].size() - 2] != '\r') {
            fail("every forwarded line ends in CR LF", block);
        }
        std::string_view text = lines[i].substr(0, lines[i].size() - 2);
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
                fail("no forwarded line holds a control byte but HTAB", block);
            }
        }
        if (response && i == 0) {
            auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
            if (text.size() < 13 || text.substr(0, 9) != "HTTP/1.1 " || !digit(9) || !digit(10) ||
                !digit(11) || text[12] != ' ' ||
                head.facts.status_code != std::atoi(std::string(text.substr(9, 3)).c_str()) ||
                head.facts.status_code < 100 || head.facts.status_code > 599 ||
                head.facts.status_code == 101) {
                fail("a forwarded status line is HTTP/1.1 SP ddd SP, its code the status", block);
            }
            continue;
        }
        std::size_t colon = text.find(':');
        std::string_view name = text.substr(0, colon);
        if (colon == std::string_view::npos || name.empty()) {
            fail("every forwarded field line has a name and a colon", block);
        }
        for (char c : name) {
            if (!is_token_char(c)) {
                fail("every forwarded field name is a token", block);
            }
        }
        if (named(name, "Connection") || named(name, "Keep-Alive") ||
            named(name, "Proxy-Connection") || named(name, "Close") || named(name, "TE") ||
            named(name, "Upgrade") || (!response && named(name, "Proxy-Authorization"))) {
            fail("no hop-by-hop field is forwarded", block);
        }
        if (!response && named(name, "Host") && ++hosts > 1) {
            fail("a request has one Host", block);
        }
        if (named(name, "Transfer-Encoding") && text != "Transfer-Encoding: chunked") {
            fail("Transfer-Encoding goes as chunked alone", block);
        }
        if (named(name, "Content-Length")) {
            ++lengths;
            length_value = text.substr(colon + 1);
            while (!length_value.empty() && (length_value[0] == ' ' || length_value[0] == '\t')) {
                length_value.remove_prefix(1);
            }
            while (!length_value.empty() &&
                   (length_value.back() == ' ' || length_value.back() == '\t')) {
                length_value.remove_suffix(1);
            }
        }
        coded = coded || named(name, "Transfer-Encoding");
    }
    bool bodiless = response && ((head.facts.status_code >= 100 && head.facts.status_code <= 199) ||
                                 head.facts.status_code == 204);
    if (!bodiless && coded != (head.facts.transfer_coding != TransferCoding::Absent)) {
        fail("Transfer-Encoding is forwarded exactly when the facts name a coding", block);
    }
    if (lengths > 1 || (coded && lengths > 0)) {
        fail("one Content-Length at most, and none beside Transfer-Encoding", block);
    }
    if (coded && head.facts.transfer_coding != TransferCoding::Chunked) {
        fail("a forwarded coding is chunked alone", block);
    }
    long long value = -1;
    if (lengths == 1) {
        std::string digits(length_value);
        char* end = nullptr;
        value = std::strtoll(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || digits[0] < '0' || digits[0] > '9') {
            fail("a forwarded Content-Length is one run of digits", block);
        }
    }
    int status = head.facts.status_code;
    if (response && ((status >= 100 && status <= 199) || status == 204)) {
        if (lengths > 0 || coded) {
            fail("no framing field is forwarded in a 1xx or 204 response", block);
        }
        return;
    }
    if (head.facts.content_length != value) {
        fail("the content length is the one forwarded Content-Length, as strtoll reads it", block);
    }
}

// The forwarded block without the Via line that the proxy added last.
std::string without_own_via(std::string block) {
    std::size_t at = block.rfind("\r\nVia: 1.");
    std::size_t end = at == std::string::npos ? at : block.find("\r\n", at + 2);
    if (end != std::string::npos) {
        block.erase(at + 2, end - at);
    }
    return block;
}

void check_header_block(std::string_view text, bool response) {
    HeadRules rules;
    rules.side = response ? HeaderSide::Response : HeaderSide::Request;
    rules.host = response ? nullptr : "h";
    rules.date = response ? "Thu, 01 Jan 1970 00:00:00 GMT" : nullptr;
    HeadScan scan;
    std::size_t length = scan_head(scan, text.data(), text.size());
    if (length > kHeadBytes) {
        return;
    }
    std::string block(text.substr(0, length));
    std::string work = block;
    static char out[kHeadOutBytes];
    HeadRewrite head = rewrite_head(rules, work.data(), work.size(), out, sizeof out);
    if (head.verdict == HeadVerdict::TooLong) {
        fail("a block that fits the buffer fits the rewrite too", block);
    }
    if (head.verdict == HeadVerdict::Malformed) {
        return;
    }
    if (block.find('\0') != std::string::npos) {
        fail("a block with a NUL is refused", block);
    }
    std::string forwarded(out, head.length);
    check_forwarded(block, forwarded, head, response);
    int status = head.facts.status_code;
    bool bodiless = response && ((status >= 100 && status <= 199) || status == 204);
    // The rules change nothing in what they have already rewritten but add
    // their Via again.
    if (scan.done) {
        std::string again = without_own_via(forwarded);
        static char out_again[kHeadOutBytes];
        HeadRewrite second =
            rewrite_head(rules, again.data(), again.size(), out_again, sizeof out_again);
        if (second.verdict != HeadVerdict::Forward ||
            without_own_via(std::string(out_again, second.length)) != without_own_via(forwarded) ||
            (!bodiless && (second.facts.content_length != head.facts.content_length ||
                           second.facts.transfer_coding != head.facts.transfer_coding)) ||
            second.facts.status_code != head.facts.status_code) {
            fail("a rewritten block is rewritten to itself", block);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Rng rng{static_cast<std::uint64_t>(data[0]) * 0x9e3779b97f4a7c15ULL + size};
    switch (data[0] % 4) {
    case 0:
    case 1:
        check_chunked_scan(text, rng);
        break;
    case 2:
        check_chunked_encoding(text, rng);
        break;
    default:
        check_header_block(text, (data[0] & 4) != 0);
        break;
    }
    return 0;
}
