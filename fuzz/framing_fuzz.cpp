// Fuzzes the header-block rules and the body framing of an HTTP message.
// The first input byte picks the check and seeds how the bytes are cut into
// pieces; the rest is the message text. Properties:
//   chunked scan  - the same verdict and the same count of body bytes however
//                   the body is cut into pieces as it arrives, and the verdict
//                   of an independent decoder of the same grammar: where the
//                   body ends, or the byte that breaks it;
//   chunked body  - a body the harness encodes (any chunk sizes, leading
//                   zeros, letter case, extensions, trailers) is taken whole,
//                   byte for byte, and not a byte of what follows it;
//   header block  - the block ends at the first terminator line that begins a
//                   line, only Proxy-Authorization lines are kept back from
//                   the origin, and Content-Length, the status code and the
//                   last transfer coding agree with strtoll, sscanf and a
//                   plain split of the Transfer-Encoding values.

#include "constants.h"
#include "relay/framing.h"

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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// The grammar the scanner follows, decoded line by line over the whole text:
//   chunk    = 1*HEX *BLANK [";" ext] EOL data EOL     (size below 2^63)
//   last     = 1*("0") ... size zero, then *(trailer-line) EOL
//   EOL      = CRLF or LF; ext holds no control byte but HTAB
// A trailer line is anything up to LF that does not begin with CR.
Reference reference_chunked(std::string_view body) {
    std::size_t at = 0;
    auto incomplete = [&] { return Reference{Verdict::Incomplete, body.size()}; };
    auto broken = [&](std::size_t where) { return Reference{Verdict::Broken, where}; };
    // Takes the CR LF or bare LF at `at`; a verdict when it is not there.
    auto take_line_end = [&]() -> std::optional<Reference> {
        if (body[at] == '\r') {
            if (++at == body.size()) {
                return incomplete();
            }
            if (body[at] != '\n') {
                return broken(at);
            }
        } else if (body[at] != '\n') {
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
            if (size > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 16) {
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
        while (at < body.size() && is_blank(body[at])) {
            ++at;
        }
        if (at == body.size()) {
            return incomplete();
        }
        if (body[at] == ';') {
            ++at;
            while (at < body.size() && body[at] != '\r' && body[at] != '\n') {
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
            break;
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
    // Trailer lines, then the empty line.
    for (;;) {
        if (at == body.size()) {
            return incomplete();
        }
        if (body[at] == '\n') {
            return {Verdict::Done, at + 1};
        }
        if (body[at] == '\r') {
            if (++at == body.size()) {
                return incomplete();
            }
            if (body[at] != '\n') {
                return broken(at);
            }
            return {Verdict::Done, at + 1};
        }
        std::size_t end = body.find('\n', at);
        if (end == std::string_view::npos) {
            return incomplete();
        }
        at = end + 1;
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
            if (!chunked_finished(result.scan)) {
                fail("scan_chunked leaves bytes only once finished", body);
            }
            break;
        }
        at += piece;
    }
    if (chunked_finished(result.scan) && scan_chunked(result.scan, body.data(), body.size()) != 0) {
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
            (!chunked_finished(whole.scan) && other->scan.remaining != whole.scan.remaining)) {
            fail("the verdict does not depend on how the body is cut", body);
        }
    }
    Reference expected = reference_chunked(body);
    switch (expected.verdict) {
    case Verdict::Done:
        if (whole.scan.state != ChunkState::Done || whole.taken != expected.at) {
            fail("a complete body ends where the reference decoder ends it", body);
        }
        break;
    case Verdict::Broken:
        if (whole.scan.state != ChunkState::Broken || whole.taken != expected.at) {
            fail("a broken body stops at the byte that breaks it", body);
        }
        break;
    case Verdict::Incomplete:
        if (chunked_finished(whole.scan) || whole.taken != body.size()) {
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
                      static_cast<int>(rng.below(20)), size);
        body += digits;
        if (rng.below(3) == 0) {
            body += rng.below(2) == 0 ? " ;name=\"va;l\"" : ";x";
        }
        body += rng.below(4) == 0 ? "\n" : "\r\n";
        body.append(payload.substr(at, size));
        body += rng.below(4) == 0 ? "\n" : "\r\n";
        at += size;
    }
    body += std::string(1 + rng.below(3), '0');
    body += rng.below(2) == 0 ? "\r\n" : ";last\r\n";
    for (std::size_t trailers = rng.below(3); trailers > 0; --trailers) {
        body += "X-Check: 1\r\n";
    }
    body += "\r\n";
    std::size_t length = body.size();
    body += "HTTP/1.1 200 OK\r\n"; // what follows the message is never taken
    Scanned scanned = scan_in_pieces(body, rng, 1 + rng.below(100));
    if (scanned.scan.state != ChunkState::Done || scanned.taken != length) {
        fail("an encoded body is taken whole, and nothing after it", body);
    }
}

// ------------------------------------------------------------ header block

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view text_of(std::string_view line) {
    return line.substr(0, line.find('\0'));
}

bool names(std::string_view line, const char* name) {
    std::size_t length = std::strlen(name);
    return line.size() >= length && strncasecmp(line.data(), name, length) == 0;
}

struct ExpectedFacts {
    long long content_length = -1;
    int status_code = -1;
    TransferCoding coding = TransferCoding::Absent;
};

void note_codings(std::string_view value, ExpectedFacts& facts) {
    if (facts.coding == TransferCoding::Absent) {
        facts.coding = TransferCoding::Other;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view coding = value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!coding.empty() && is_white(coding.front())) {
            coding.remove_prefix(1);
        }
        while (!coding.empty() && is_white(coding.back())) {
            coding.remove_suffix(1);
        }
        if (!coding.empty()) {
            facts.coding = coding.size() == 7 && strncasecmp(coding.data(), "chunked", 7) == 0
                               ? TransferCoding::Chunked
                               : TransferCoding::Other;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
}

void check_header_block(std::string_view block, bool response) {
    // Cut into lines as read_line does; every line must fit in one read.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        end = end == std::string_view::npos ? block.size() : end + 1;
        if (end - at > kLineMax - 1) {
            return;
        }
        lines.push_back(block.substr(at, end - at));
        at = end;
    }

    // What the rules must conclude, worked out line by line.
    ExpectedFacts expected;
    std::string expected_forward;
    std::size_t expected_end = lines.size(); // the terminator's index
    bool dropping = false;
    std::string codings; // the Transfer-Encoding line being read, folds included
    bool in_codings = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        bool folded = i > 0 && is_blank(line[0]);
        if (!folded) {
            if (in_codings) {
                note_codings(codings, expected);
                in_codings = false;
            }
            dropping = false;
            if (line == "\r\n" || line == "\n") {
                expected_end = i;
                break;
            }
            std::string_view text = text_of(line);
            std::size_t name_end = 19;
            while (name_end < text.size() && is_blank(text[name_end])) {
                ++name_end;
            }
            if (!response && names(text, "Proxy-Authorization") && name_end < text.size() &&
                text[name_end] == ':') {
                dropping = true;
            } else {
                if (i == 0 && response && !text.empty() && text[0] != ' ') {
                    long long status = 0;
                    std::string copy(text);
                    if (std::sscanf(copy.c_str(), "%*[^ ] %lld", &status) == 1) {
                        expected.status_code = static_cast<int>(status > INT32_MAX   ? INT32_MAX
                                                                : status < INT32_MIN ? INT32_MIN
                                                                                     : status);
                    }
                }
                if (names(text, "Content-Length:")) {
                    std::string value(text.substr(15));
                    expected.content_length = std::strtoll(value.c_str(), nullptr, 10);
                } else if (names(text, "Transfer-Encoding:")) {
                    in_codings = true;
                    codings.assign(line.substr(18));
                }
            }
        } else if (in_codings) {
            codings.append(line);
        }
        if (!dropping) {
            expected_forward.append(line);
        }
    }
    if (in_codings) {
        note_codings(codings, expected);
    }

    HeaderBlockState state;
    state.side = response ? HeaderSide::Response : HeaderSide::Request;
    std::string forwarded;
    std::size_t end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PieceAction action = take_header_piece(state, lines[i].data(), lines[i].size());
        if (action == PieceAction::End) {
            end = i;
            break;
        }
        if (action == PieceAction::Forward) {
            forwarded.append(lines[i]);
        }
    }
    finish_header_block(state);
    if (end != expected_end) {
        fail("the block ends at its first terminator line", block);
    }
    if (forwarded != expected_forward) {
        fail("every line is forwarded but the client's Proxy-Authorization", block);
    }
    if (state.facts.content_length != expected.content_length) {
        fail("Content-Length is the last one, read as strtoll reads it", block);
    }
    if (state.facts.status_code != expected.status_code) {
        fail("the status code is what sscanf reads from the first line", block);
    }
    if (state.facts.transfer_coding != expected.coding) {
        fail("the transfer coding is the last one of all Transfer-Encoding lines", block);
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
