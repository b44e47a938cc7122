#include "relay/head.h"

#include "text.h"

#include <cstring>
#include <limits>
#include <strings.h>

namespace {

constexpr const char kAddedLine[] = "Connection: close\r\n";
constexpr const char kLineEnd[] = "\r\n";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A token character of RFC 9110: what a field name is made of.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) {
        return true;
    }
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

struct Span {
    const char* at = nullptr;
    std::size_t length = 0;
};

bool same_name(Span name, const char* other) {
    return std::strlen(other) == name.length && strncasecmp(name.at, other, name.length) == 0;
}

bool same_name(Span name, Span other) {
    return name.length == other.length && strncasecmp(name.at, other.at, name.length) == 0;
}

Span trim(const char* at, const char* end) {
    while (at < end && is_blank(*at)) {
        ++at;
    }
    while (end > at && is_blank(end[-1])) {
        --end;
    }
    return {at, static_cast<std::size_t>(end - at)};
}

// One line of a normalized block: its text, then its line end ("\r\n",
// "\n", or none where the stream ended inside it).
struct Line {
    Span text;
    Span end;
};

Line line_at(const char* block, std::size_t length, std::size_t at) {
    const char* start = block + at;
    const void* lf = std::memchr(start, '\n', length - at);
    if (lf == nullptr) {
        return {{start, length - at}, {block + length, 0}};
    }
    const char* text_end = static_cast<const char*>(lf);
    if (text_end > start && text_end[-1] == '\r') {
        --text_end;
    }
    auto text_length = static_cast<std::size_t>(text_end - start);
    auto end_length = static_cast<std::size_t>(static_cast<const char*>(lf) + 1 - text_end);
    return {{start, text_length}, {text_end, end_length}};
}

// Bare CR to SP, each obs-fold (a line end followed by blanks, within the
// field lines) to one SP, in place, up to the terminator line. Returns the
// new length; sets `has_nul` instead for a block that holds a NUL.
std::size_t normalize_block(HeaderSide side, char* block, std::size_t length, bool& has_nul) {
    std::size_t out = 0;
    std::size_t line_start = 0;
    bool start_line = side == HeaderSide::Response;
    has_nul = false;
    for (std::size_t at = 0; at < length; ++at) {
        char c = block[at];
        if (c == '\0') {
            has_nul = true;
            return 0;
        }
        bool crlf = c == '\r' && at + 1 < length && block[at + 1] == '\n';
        if (c == '\r' && !crlf) {
            block[out++] = ' ';
            continue;
        }
        if (c != '\n' && !crlf) {
            block[out++] = c;
            continue;
        }
        std::size_t end = crlf ? at + 2 : at + 1; // after the line end
        bool empty = out == line_start;
        if (!empty && !start_line && end < length && is_blank(block[end])) {
            block[out++] = ' ';
            while (end < length && is_blank(block[end])) {
                ++end;
            }
            at = end - 1;
            continue;
        }
        if (crlf) {
            block[out++] = '\r';
        }
        block[out++] = '\n';
        at = end - 1;
        line_start = out;
        start_line = false;
        if (empty) {
            return out; // the terminator line
        }
    }
    return out;
}

// A Content-Length value: one run of digits, or a comma list of the same run.
bool parse_length_value(Span value, Span& digits) {
    const char* at = value.at;
    const char* end = value.at + value.length;
    digits = {};
    for (;;) {
        const void* comma = std::memchr(at, ',', static_cast<std::size_t>(end - at));
        const char* item_end = comma == nullptr ? end : static_cast<const char*>(comma);
        Span item = trim(at, item_end);
        if (item.length == 0) {
            return false;
        }
        for (std::size_t i = 0; i < item.length; ++i) {
            if (!is_digit(item.at[i])) {
                return false;
            }
        }
        if (digits.at == nullptr) {
            digits = item;
        } else if (item.length != digits.length ||
                   std::memcmp(item.at, digits.at, item.length) != 0) {
            return false;
        }
        if (comma == nullptr) {
            return true;
        }
        at = item_end + 1;
    }
}

bool digits_value(Span digits, long long& value) {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    value = 0;
    for (std::size_t i = 0; i < digits.length; ++i) {
        long long digit = digits.at[i] - '0';
        if (value > (kMax - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// What the field lines of a block say, gathered before any is written.
struct BlockFacts {
    HeaderFacts facts;
    CodingScan codings;
    Span length_digits; // of the first Content-Length line
    Span first_length;  // that line's text
    bool length_valid = true;
    Span connection_names[kConnectionNamesMax];
    std::size_t connection_count = 0;
    bool too_many_names = false;
};

void note_connection_names(BlockFacts& facts, Span value) {
    const char* at = value.at;
    const char* end = value.at + value.length;
    while (at <= end) {
        const void* comma = std::memchr(at, ',', static_cast<std::size_t>(end - at));
        const char* item_end = comma == nullptr ? end : static_cast<const char*>(comma);
        Span name = trim(at, item_end);
        bool known = name.length == 0;
        for (std::size_t i = 0; i < facts.connection_count && !known; ++i) {
            known = same_name(name, facts.connection_names[i]);
        }
        if (!known) {
            if (facts.connection_count == kConnectionNamesMax) {
                facts.too_many_names = true;
                return;
            }
            facts.connection_names[facts.connection_count++] = name;
        }
        if (comma == nullptr) {
            return;
        }
        at = item_end + 1;
    }
}

// A control byte other than HTAB, which no field value or status line may
// hold (RFC 9110 §5.5): strict parsers refuse them.
bool has_control_byte(Span text) {
    for (std::size_t i = 0; i < text.length; ++i) {
        if (is_control(text.at[i])) {
            return true;
        }
    }
    return false;
}

// Splits a field line at its colon. False when it has no colon, its name is
// not a token or its value holds a control byte.
bool split_field(Span text, Span& name, Span& value) {
    const void* colon = std::memchr(text.at, ':', text.length);
    if (colon == nullptr || colon == text.at) {
        return false;
    }
    name = {text.at, static_cast<std::size_t>(static_cast<const char*>(colon) - text.at)};
    for (std::size_t i = 0; i < name.length; ++i) {
        if (!is_token_char(name.at[i])) {
            return false;
        }
    }
    value = trim(name.at + name.length + 1, text.at + text.length);
    return !has_control_byte(value);
}

bool note_field(BlockFacts& facts, Span text) {
    Span name;
    Span value;
    if (!split_field(text, name, value)) {
        return false;
    }
    if (same_name(name, "Content-Length")) {
        Span digits;
        bool valid = parse_length_value(value, digits);
        if (valid && facts.length_digits.at == nullptr) {
            facts.length_digits = digits;
            facts.first_length = text;
        } else if (!valid || digits.length != facts.length_digits.length ||
                   std::memcmp(digits.at, facts.length_digits.at, digits.length) != 0) {
            facts.length_valid = false; // not digits, or other digits than the first line's
        }
    } else if (same_name(name, "Transfer-Encoding")) {
        begin_coding_line(facts.codings);
        feed_codings(facts.codings, value.at, value.length);
        end_coding_line(facts.codings);
    } else if (same_name(name, "Connection")) {
        note_connection_names(facts, value);
    }
    return true;
}

bool is_hop_by_hop(const BlockFacts& facts, HeaderSide side, Span name) {
    if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding")) {
        return false;
    }
    // "Close" is a reserved name: the added Connection line would name it.
    if (same_name(name, "Connection") || same_name(name, "Proxy-Connection") ||
        same_name(name, "Keep-Alive") || same_name(name, "Close") ||
        (side == HeaderSide::Request && same_name(name, "Proxy-Authorization"))) {
        return true;
    }
    for (std::size_t i = 0; i < facts.connection_count; ++i) {
        if (same_name(name, facts.connection_names[i])) {
            return true;
        }
    }
    return false;
}

struct Writer {
    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    bool overflow = false;
    void put(const char* data, std::size_t size) {
        if (size > capacity - length) {
            overflow = true;
            return;
        }
        std::memcpy(out + length, data, size);
        length += size;
    }
    void put(Span span) { put(span.at, span.length); }
};

// Writes one field line as it is forwarded, unless it is left out.
void write_field(Writer& writer, const BlockFacts& facts, HeaderSide side, const Line& line) {
    Span name;
    Span value;
    split_field(line.text, name, value);
    if (is_hop_by_hop(facts, side, name)) {
        return;
    }
    if (same_name(name, "Content-Length")) {
        if (facts.facts.transfer_coding != TransferCoding::Absent ||
            line.text.at != facts.first_length.at) {
            return; // framed by Transfer-Encoding, or a duplicate
        }
        if (value.length != facts.length_digits.length) {
            // A list of the same length, written once.
            writer.put(name);
            writer.put(": ", 2);
            writer.put(facts.length_digits);
            writer.put(kLineEnd, 2);
            return;
        }
    }
    writer.put(line.text.at, line.text.length);
    writer.put(kLineEnd, 2);
}

} // namespace

std::size_t scan_head(HeadScan& scan, const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size; ++at) {
        char c = data[at];
        if (c == '\n') {
            if (scan.line_length == 0 || (scan.line_length == 1 && scan.line_starts_with_cr)) {
                scan.done = true;
                return at + 1;
            }
            scan.line_length = 0;
            continue;
        }
        if (scan.line_length == 0) {
            scan.line_starts_with_cr = c == '\r';
        }
        ++scan.line_length;
    }
    return size;
}

HeadRewrite rewrite_head(HeaderSide side, char* block, std::size_t length, char* out,
                         std::size_t capacity) {
    HeadRewrite result;
    bool has_nul = false;
    length = normalize_block(side, block, length, has_nul);
    if (has_nul) {
        result.verdict = HeadVerdict::Malformed;
        return result;
    }

    // First the facts of every field line, then the lines to forward.
    BlockFacts facts;
    bool start_line = side == HeaderSide::Response;
    Span terminator;
    for (std::size_t at = 0; at < length;) {
        Line line = line_at(block, length, at);
        at += line.text.length + line.end.length;
        if (line.text.length == 0 && line.end.length > 0) {
            if (start_line) {
                result.verdict = HeadVerdict::Malformed; // a response without its status line
                return result;
            }
            terminator = line.end;
            break;
        }
        if (start_line) {
            if (has_control_byte(line.text)) {
                result.verdict = HeadVerdict::Malformed;
                return result;
            }
            facts.facts.status_code = parse_status_code(line.text.at, line.text.length);
            if (facts.facts.status_code == -1) {
                result.verdict = HeadVerdict::Malformed; // not a status line: framing unknown
                return result;
            }
            start_line = false;
        } else if (!note_field(facts, line.text)) {
            result.verdict = HeadVerdict::Malformed;
            return result;
        }
    }
    if (side == HeaderSide::Response && facts.facts.status_code == -1) {
        result.verdict = HeadVerdict::Malformed; // nothing at all, not even a status line
        return result;
    }
    facts.facts.transfer_coding = facts.codings.last;
    bool framed_by_coding = facts.facts.transfer_coding != TransferCoding::Absent;
    if (!framed_by_coding && facts.length_digits.at != nullptr &&
        (!facts.length_valid || !digits_value(facts.length_digits, facts.facts.content_length))) {
        facts.length_valid = false;
    }
    if ((!framed_by_coding && !facts.length_valid) || facts.too_many_names ||
        (side == HeaderSide::Request && framed_by_coding &&
         facts.facts.transfer_coding != TransferCoding::Chunked)) {
        result.verdict = HeadVerdict::Malformed;
        return result;
    }

    Writer writer{.out = out, .capacity = capacity};
    start_line = side == HeaderSide::Response;
    for (std::size_t at = 0; at < length;) {
        Line line = line_at(block, length, at);
        at += line.text.length + line.end.length;
        if (line.text.length == 0 && line.end.length > 0) {
            break;
        }
        if (start_line) {
            writer.put(line.text);
            writer.put(kLineEnd, 2);
            start_line = false;
        } else {
            write_field(writer, facts, side, line);
        }
    }
    result.complete = terminator.at != nullptr;
    bool interim = side == HeaderSide::Response && result.complete &&
                   is_interim_status(facts.facts.status_code);
    if (!interim) {
        writer.put(kAddedLine, sizeof kAddedLine - 1);
    }
    writer.put(kLineEnd, 2); // every line end goes out as CR LF
    if (writer.overflow) {
        result.verdict = HeadVerdict::TooLong;
        return result;
    }
    result.facts = facts.facts;
    result.length = writer.length;
    return result;
}
