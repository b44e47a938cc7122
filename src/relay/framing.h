// The body framing of an HTTP message and what its header block says of it.
// Pure functions over bytes already read: they decide, the exchange moves
// bytes. The rules for the header block itself are in relay/head.h.
#pragma once

#include <cstddef>
#include <cstdint>

/// What a response's first line says.
struct StatusLine {
    int code = -1;             // -1: not a status line
    char minor = '1';          // the minor digit of the origin's version
    std::size_t reason_at = 0; // where the reason phrase begins (`length` for none)
};

/// Reads a response's first line, which must be "HTTP/1.", a digit, one SP,
/// a code of three digits from 100 to 599, then SP or the end of the line
/// (RFC 9112 §4). Any other line, another major version included, has code
/// -1.
StatusLine parse_status_line(const char* line, std::size_t length);

enum class TransferCoding { Absent, Chunked, Other };

/// Follows the codings of the Transfer-Encoding field across all its lines:
/// codings split at commas, blanks trimmed, letter case ignored, empty ones
/// skipped. Values are fed byte by byte, so a line in pieces is read whole.
/// Chunked only when chunked is the one coding of the field: anything else
/// ("chunked, chunked", "gzip, chunked") is Other, which the proxy refuses
/// rather than forward a list that the next parser may split otherwise.
struct CodingScan {
    TransferCoding last = TransferCoding::Absent;
    std::size_t count = 0;   // codings read
    std::size_t length = 0;  // non-blank bytes of the coding being read
    bool matches = true;     // ... and they still spell "chunked"
    bool blank_seen = false; // a blank followed them: another byte spoils it
};

/// Opens a Transfer-Encoding line: the field is present from now on.
void begin_coding_line(CodingScan& scan);
void feed_codings(CodingScan& scan, const char* value, std::size_t length);
/// Ends the line being fed: its last coding counts.
void end_coding_line(CodingScan& scan);

/// What one header block said about its message.
struct HeaderFacts {
    long long content_length = -1; // -1: none, or framed by Transfer-Encoding
    int status_code = -1;          // responses only; -1 for a request
    TransferCoding transfer_coding = TransferCoding::Absent;
};

/// A request's header block, a response's (from its status line on), or the
/// trailer section of a chunked body.
enum class HeaderSide { Request, Response, Trailer };

enum class BodyKind { None, Length, Chunked, UntilEnd };

struct BodyFraming {
    BodyKind kind = BodyKind::None;
    long long length = 0; // for Length: the number of bytes
};

/// A request has a chunked body when its last coding is chunked, else a body
/// of its Content-Length when that is positive, else none.
BodyFraming request_body_framing(const HeaderFacts& facts);

/// True for a request whose framing is faulty by its protocol: an HTTP/1.0
/// message with Transfer-Encoding (RFC 9112 §6.1), which a 1.0 recipient
/// would frame otherwise.
bool is_faulty_request_framing(const char* protocol, const HeaderFacts& facts);

/// True for the interim responses that another response follows: 1xx but 101.
bool is_interim_status(int status_code);

/// True when `method` is exactly HEAD: methods are case-sensitive, so "head"
/// is another method, whose response has a body.
bool is_head_method(const char* method);

/// A response has no body after HEAD and for 1xx, 204 and 304; otherwise
/// Transfer-Encoding decides (chunked, or else until the origin's end of
/// stream), then Content-Length (positive: that many bytes; -1 or none: until
/// the end of stream; any other: none).
BodyFraming response_body_framing(const HeaderFacts& facts, bool head_request);

enum class ChunkState {
    Size,         // hex digits of a chunk size
    SizeEnd,      // after the digits: an extension or the line end
    Extension,    // a chunk extension, up to the line end
    SizeLineFeed, // a CR was read in the size line
    Data,         // `remaining` data bytes to go
    DataEnd,      // the CR LF (or LF) after a chunk's data
    DataLineFeed, // its CR was read
    Trailers,     // the last chunk is through: its trailer section follows
    Done,         // ... and has been relayed
    Broken,
};

/// The framing of a chunked body, followed as its bytes pass through.
struct ChunkedScan {
    ChunkState state = ChunkState::Size;
    std::uint64_t remaining = 0; // size being read, then data bytes left
    unsigned digits = 0;         // of the size being read
};

/// Scans the next bytes of a chunked body. Returns how many of them belong to
/// the body: all of them while it goes on; up to the end of the last chunk's
/// line once state is Trailers (the trailer section is a header block, which
/// the header rules rewrite); up to the byte that breaks the framing once
/// state is Broken (a bad size byte, more than kChunkSizeDigitsMax digits or
/// a size beyond 63 bits, a blank before an extension, a missing line end, a
/// line end that is not CR LF, a bare CR). Strict parsers refuse all of
/// these, so no framing is forwarded that the next one would read otherwise.
std::size_t scan_chunked(ChunkedScan& scan, const char* data, std::size_t size);

inline bool chunked_finished(const ChunkedScan& scan) {
    return scan.state == ChunkState::Done || scan.state == ChunkState::Broken;
}

/// True once the scan has nothing more to take: the trailer section is next,
/// or the body is over.
inline bool chunked_scan_stopped(const ChunkedScan& scan) {
    return scan.state == ChunkState::Trailers || chunked_finished(scan);
}
