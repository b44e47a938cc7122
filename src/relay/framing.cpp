#include "relay/framing.h"

#include "constants.h"
#include "text.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr const char kChunked[] = "chunked";
constexpr std::size_t kChunkedLength = sizeof kChunked - 1;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void end_coding(CodingScan& scan) {
    if (scan.length > 0) {
        ++scan.count;
        scan.last = scan.count == 1 && scan.matches && scan.length == kChunkedLength
                        ? TransferCoding::Chunked
                        : TransferCoding::Other;
    }
    scan.length = 0;
    scan.matches = true;
    scan.blank_seen = false;
}

void finish_size_line(ChunkedScan& scan) {
    scan.state = scan.remaining == 0 ? ChunkState::Trailers : ChunkState::Data;
    scan.digits = 0;
}

} // namespace

StatusLine parse_status_line(const char* line, std::size_t length) {
    constexpr std::size_t kCodeAt = 9; // after "HTTP/1.d "
    StatusLine status;
    if (length < kCodeAt + 3 || std::strncmp(line, "HTTP/1.", 7) != 0 || !is_digit(line[7]) ||
        line[8] != ' ') {
        return status;
    }
    int code = 0;
    for (std::size_t i = kCodeAt; i < kCodeAt + 3; ++i) {
        if (!is_digit(line[i])) {
            return status;
        }
        code = code * 10 + (line[i] - '0');
    }
    std::size_t after = kCodeAt + 3;
    if ((after < length && line[after] != ' ') || code < 100 || code > 599) {
        return status;
    }
    status.code = code;
    status.minor = line[7];
    status.reason_at = after < length ? after + 1 : length;
    return status;
}

void begin_coding_line(CodingScan& scan) {
    if (scan.last == TransferCoding::Absent) {
        scan.last = TransferCoding::Other; // present, even with no coding in it
    }
}

void feed_codings(CodingScan& scan, const char* value, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (c == ',') {
            end_coding(scan);
        } else if (is_white(c)) {
            // Blanks around a coding do no harm; only a further character after them spoils the
            // match, so "chun ked" is Other.
            scan.blank_seen = scan.length > 0;
        } else {
            if (scan.blank_seen || scan.length >= kChunkedLength ||
                lower(c) != kChunked[scan.length]) {
                scan.matches = false;
            }
            scan.blank_seen = false;
            ++scan.length;
        }
    }
}

void end_coding_line(CodingScan& scan) {
    end_coding(scan);
}

BodyFraming request_body_framing(const HeaderFacts& facts) {
    if (facts.transfer_coding == TransferCoding::Chunked) {
        return {.kind = BodyKind::Chunked, .length = 0};
    }
    // Another coding leaves the length unknown: nothing is taken for a body.
    if (facts.transfer_coding == TransferCoding::Absent && facts.content_length > 0) {
        return {.kind = BodyKind::Length, .length = facts.content_length};
    }
    return {};
}

bool is_faulty_request_framing(const char* protocol, const HeaderFacts& facts) {
    return facts.transfer_coding != TransferCoding::Absent &&
           std::strcmp(protocol, "HTTP/1.0") == 0;
}

// 101 counts as final, so relay_response_head does not leave the exchange waiting for another
// header block.
bool is_interim_status(int status_code) {
    return status_code >= 100 && status_code <= 199 && status_code != 101;
}

bool is_head_method(const char* method) {
    return std::strcmp(method, "HEAD") == 0; // methods are case-sensitive
}

BodyFraming response_body_framing(const HeaderFacts& facts, bool head_request) {
    int status = facts.status_code;
    // Tested before the header fields, because a response to HEAD or a 304 may state the length of
    // a body that is not sent.
    if (head_request || (status >= 100 && status <= 199) || status == 204 || status == 304) {
        return {};
    }
    if (facts.transfer_coding == TransferCoding::Chunked) {
        return {.kind = BodyKind::Chunked, .length = 0};
    }
    if (facts.transfer_coding == TransferCoding::Other || facts.content_length == -1) {
        return {.kind = BodyKind::UntilEnd, .length = 0};
    }
    if (facts.content_length > 0) {
        return {.kind = BodyKind::Length, .length = facts.content_length};
    }
    return {};
}

std::size_t scan_chunked(ChunkedScan& scan, const char* data, std::size_t size) {
    constexpr std::uint64_t kSizeMax = std::numeric_limits<long long>::max();
    std::size_t at = 0;
    while (at < size && !chunked_scan_stopped(scan)) {
        char c = data[at];
        switch (scan.state) {
        case ChunkState::Size: {
            int digit = hex_value(c);
            if (digit < 0) {
                scan.state = scan.digits > 0 ? ChunkState::SizeEnd : ChunkState::Broken;
                continue; // the byte is looked at again in its new state
            }
            auto value = static_cast<std::uint64_t>(digit);
            if (scan.digits == kChunkSizeDigitsMax || scan.remaining > (kSizeMax - value) / 16) {
                scan.state = ChunkState::Broken;
                continue;
            }
            scan.remaining = scan.remaining * 16 + value;
            ++scan.digits;
            break;
        }
        case ChunkState::SizeEnd:
            if (c == ';') {
                scan.state = ChunkState::Extension;
            } else {
                scan.state = c == '\r' ? ChunkState::Extension : ChunkState::Broken;
                continue;
            }
            break;
        case ChunkState::Extension:
            if (c == '\r') {
                scan.state = ChunkState::SizeLineFeed;
            } else if (is_field_control(c)) {
                scan.state = ChunkState::Broken;
                continue;
            }
            break;
        case ChunkState::SizeLineFeed:
            if (c != '\n') {
                scan.state = ChunkState::Broken;
                continue;
            }
            finish_size_line(scan);
            break;
        case ChunkState::Data: {
            std::uint64_t take = size - at;
            if (take > scan.remaining) {
                take = scan.remaining;
            }
            at += static_cast<std::size_t>(take);
            scan.remaining -= take;
            if (scan.remaining == 0) {
                scan.state = ChunkState::DataEnd;
            }
            continue;
        }
        case ChunkState::DataEnd:
        case ChunkState::DataLineFeed:
            if (c == '\r' && scan.state == ChunkState::DataEnd) {
                scan.state = ChunkState::DataLineFeed;
            } else if (c == '\n' && scan.state == ChunkState::DataLineFeed) {
                scan.state = ChunkState::Size;
            } else {
                scan.state = ChunkState::Broken;
                continue;
            }
            break;
        case ChunkState::Trailers:
        case ChunkState::Done:
        case ChunkState::Broken:
            break;
        }
        ++at;
    }
    return at;
}
