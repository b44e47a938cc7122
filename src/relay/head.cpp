#include "relay/head.h"

#include "text.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

namespace {

constexpr const char kCloseLine[] = "Connection: close\r\n";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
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

// What the lines of a block say, gathered before any is written.
struct BlockFacts {
    HeaderFacts facts;
    StatusLine status;
    CodingScan codings;
    Span length_digits; // of the first Content-Length line
    Span first_length;  // that line's text
    bool length_valid = true;
    Span first_coding; // the first Transfer-Encoding line's text
    Span first_max_forwards;
    long long max_forwards = -1; // its value; -1 when it is not one run of digits
    bool has_date = false;
    Span connection_names[kConnectionNamesMax];
    std::size_t connection_count = 0;
    bool too_many_names = false;
    Span terminator; // the terminator line's end, once read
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
    return !has_field_control(value.at, value.length);
}

void note_length(BlockFacts& facts, Span text, Span value) {
    Span digits;
    bool valid = parse_length_value(value, digits);
    if (valid && facts.length_digits.at == nullptr) {
        facts.length_digits = digits;
        facts.first_length = text;
    } else if (!valid || digits.length != facts.length_digits.length ||
               std::memcmp(digits.at, facts.length_digits.at, digits.length) != 0) {
        facts.length_valid = false; // not digits, or other digits than the first line's
    }
}

bool note_field(BlockFacts& facts, Span text) {
    Span name;
    Span value;
    if (!split_field(text, name, value)) {
        return false;
    }
    if (same_name(name, "Content-Length")) {
        note_length(facts, text, value);
    } else if (same_name(name, "Transfer-Encoding")) {
        if (facts.first_coding.at == nullptr) {
            facts.first_coding = text;
        }
        begin_coding_line(facts.codings);
        feed_codings(facts.codings, value.at, value.length);
        end_coding_line(facts.codings);
    } else if (same_name(name, "Connection")) {
        note_connection_names(facts, value);
    } else if (same_name(name, "Date")) {
        facts.has_date = true;
    } else if (same_name(name, "Max-Forwards") && facts.first_max_forwards.at == nullptr) {
        facts.first_max_forwards = text;
        bool digits = value.length > 0;
        for (std::size_t i = 0; i < value.length; ++i) {
            digits = digits && is_digit(value.at[i]);
        }
        if (digits && !digits_value(value, facts.max_forwards)) {
            facts.max_forwards = std::numeric_limits<long long>::max();
        }
    }
    return true;
}

// Reads the status line, then every field line, up to the terminator. False
// for a line that the rules refuse.
bool gather_facts(HeaderSide side, const char* block, std::size_t length, BlockFacts& facts) {
    bool start_line = side == HeaderSide::Response;
    for (std::size_t at = 0; at < length;) {
        Line line = line_at(block, length, at);
        at += line.text.length + line.end.length;
        if (line.text.length == 0 && line.end.length > 0) {
            facts.terminator = line.end;
            return !start_line; // a response needs its status line
        }
        if (start_line) {
            if (has_field_control(line.text.at, line.text.length)) {
                return false;
            }
            facts.status = parse_status_line(line.text.at, line.text.length);
            facts.facts.status_code = facts.status.code;
            start_line = false;
            if (facts.status.code == -1) {
                return false; // not a status line: framing unknown
            }
        } else if (!note_field(facts, line.text)) {
            return false;
        }
    }
    return !start_line; // a response of nothing at all, not even a status line
}

// The framing the block announces, and whether the rules take it.
bool check_framing(const HeadRules& rules, BlockFacts& facts) {
    facts.facts.transfer_coding = facts.codings.last;
    bool framed_by_coding = facts.facts.transfer_coding != TransferCoding::Absent;
    if (framed_by_coding) {
        // Only chunked alone; and an HTTP/1.0 client knows no coding at all.
        return facts.facts.transfer_coding == TransferCoding::Chunked &&
               !(rules.side == HeaderSide::Response && rules.client_1_0);
    }
    return facts.length_valid && (facts.length_digits.at == nullptr ||
                                  digits_value(facts.length_digits, facts.facts.content_length));
}

bool is_hop_by_hop(const BlockFacts& facts, HeaderSide side, Span name) {
    if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding")) {
        return false;
    }
    // "Close" is a reserved name: the added Connection line would name it.
    // The proxy switches no protocol and relays no transfer codings of its
    // own choosing: TE and Upgrade end here.
    if (same_name(name, "Connection") || same_name(name, "Proxy-Connection") ||
        same_name(name, "Keep-Alive") || same_name(name, "Close") || same_name(name, "TE") ||
        same_name(name, "Upgrade") ||
        (side != HeaderSide::Response && same_name(name, "Proxy-Authorization"))) {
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
    void put(const char* text) { put(text, std::strlen(text)); }
    void put_number(long long value) {
        char digits[24];
        int count = std::snprintf(digits, sizeof digits, "%lld", value);
        put(digits, count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    void put_line(const char* name, Span value) {
        put(name);
        put(": ", 2);
        put(value);
        put(kLineEnd, 2);
    }
};

// True for the fields that no message of this kind carries on: framing
// fields of a message without a body and of a trailer section (where no
// recipient may act on them), and a Host line, which a request gets anew.
bool is_dropped(const BlockFacts& facts, HeaderSide side, Span name) {
    bool framing = same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding");
    int status = facts.facts.status_code;
    if (side == HeaderSide::Response) {
        return framing && ((status >= 100 && status <= 199) || status == 204);
    }
    return same_name(name, "Host") || (side == HeaderSide::Trailer && framing);
}

// Writes one field line as it is forwarded, unless it is left out.
void write_field(Writer& writer, const BlockFacts& facts, const HeadRules& rules,
                 const Line& line) {
    Span name;
    Span value;
    split_field(line.text, name, value);
    if (is_hop_by_hop(facts, rules.side, name) || is_dropped(facts, rules.side, name)) {
        return;
    }
    if (same_name(name, "Content-Length")) {
        if (facts.facts.transfer_coding != TransferCoding::Absent ||
            line.text.at != facts.first_length.at) {
            return; // framed by Transfer-Encoding, or a duplicate
        }
        if (value.length != facts.length_digits.length) {
            writer.put_line("Content-Length", facts.length_digits); // a list, written once
            return;
        }
    }
    if (same_name(name, "Transfer-Encoding")) {
        if (line.text.at == facts.first_coding.at) {
            writer.put("Transfer-Encoding: chunked\r\n");
        }
        return;
    }
    if (rules.max_forwards && same_name(name, "Max-Forwards") && facts.max_forwards > 0) {
        if (line.text.at == facts.first_max_forwards.at) {
            writer.put("Max-Forwards: ");
            writer.put_number(facts.max_forwards - 1);
            writer.put(kLineEnd, 2);
        }
        return; // the first line counts, as one value
    }
    writer.put(line.text);
    writer.put(kLineEnd, 2);
}

// The status line in the proxy's own version, with its SP even before an
// empty reason (RFC 9112 §4, RFC 9110 §6.2).
void write_status_line(Writer& writer, const BlockFacts& facts, Span text) {
    writer.put("HTTP/1.1 ");
    writer.put_number(facts.status.code);
    writer.put(" ", 1);
    writer.put(text.at + facts.status.reason_at, text.length - facts.status.reason_at);
    writer.put(kLineEnd, 2);
}

void write_via(Writer& writer, const HeadRules& rules, const BlockFacts& facts) {
    writer.put("Via: ");
    if (rules.side == HeaderSide::Response) {
        const char version[] = {'1', '.', facts.status.minor};
        writer.put(version, sizeof version);
    } else {
        writer.put(rules.received);
    }
    writer.put(" ", 1);
    writer.put(kViaName);
    writer.put(kLineEnd, 2);
}

// Writes the block as it is forwarded: the lines that stay, and the lines
// that the proxy adds.
void write_block(Writer& writer, const HeadRules& rules, const BlockFacts& facts, const char* block,
                 std::size_t length, bool interim) {
    if (rules.side == HeaderSide::Request && rules.host != nullptr) {
        writer.put("Host: ");
        writer.put(rules.host);
        writer.put(kLineEnd, 2);
    }
    bool start_line = rules.side == HeaderSide::Response;
    for (std::size_t at = 0; at < length;) {
        Line line = line_at(block, length, at);
        at += line.text.length + line.end.length;
        if (line.text.length == 0 && line.end.length > 0) {
            break;
        }
        if (start_line) {
            write_status_line(writer, facts, line.text);
            start_line = false;
        } else {
            write_field(writer, facts, rules, line);
        }
    }
    if (rules.side == HeaderSide::Trailer) {
        writer.put(kLineEnd, 2);
        return;
    }
    if (rules.side == HeaderSide::Response && !facts.has_date && rules.date != nullptr) {
        writer.put("Date: ");
        writer.put(rules.date);
        writer.put(kLineEnd, 2);
    }
    write_via(writer, rules, facts);
    if (!interim) {
        writer.put(kCloseLine, sizeof kCloseLine - 1);
    }
    writer.put(kLineEnd, 2); // every line end goes out as CR LF
}

HeadRewrite refused(HeadVerdict verdict) {
    HeadRewrite result;
    result.verdict = verdict;
    return result;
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

HeadRewrite rewrite_head(const HeadRules& rules, char* block, std::size_t length, char* out,
                         std::size_t capacity) {
    bool has_nul = false;
    length = normalize_block(rules.side, block, length, has_nul);
    BlockFacts facts;
    if (has_nul || !gather_facts(rules.side, block, length, facts) ||
        !check_framing(rules, facts) || facts.too_many_names || facts.status.code == 101) {
        return refused(HeadVerdict::Malformed);
    }
    HeadRewrite result;
    result.complete = facts.terminator.at != nullptr;
    result.facts = facts.facts;
    result.block_length = length;
    if (rules.side == HeaderSide::Request && rules.max_forwards && facts.max_forwards == 0) {
        result.answer_here = true;
        return result;
    }
    bool interim = rules.side == HeaderSide::Response && result.complete &&
                   is_interim_status(facts.facts.status_code);
    if (interim && rules.client_1_0) {
        return result; // no 1xx to an HTTP/1.0 client (RFC 9110 §15.2)
    }
    Writer writer{.out = out, .capacity = capacity};
    write_block(writer, rules, facts, block, length, interim);
    if (writer.overflow) {
        return refused(HeadVerdict::TooLong);
    }
    result.length = writer.length;
    return result;
}

std::size_t echo_head(const char* block, std::size_t length, char* out, std::size_t capacity) {
    Writer writer{.out = out, .capacity = capacity};
    for (std::size_t at = 0; at < length;) {
        Line line = line_at(block, length, at);
        at += line.text.length + line.end.length;
        if (line.text.length == 0 && line.end.length > 0) {
            break;
        }
        Span name;
        Span value;
        split_field(line.text, name, value);
        if (same_name(name, "Proxy-Authorization") || same_name(name, "Cookie")) {
            writer.put(name);
            writer.put(": ***\r\n");
        } else {
            writer.put(line.text);
            writer.put(kLineEnd, 2);
        }
    }
    writer.put(kLineEnd, 2);
    return writer.overflow ? capacity + 1 : writer.length;
}
