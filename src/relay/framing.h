// The header-line rules and the body framing of an HTTP message. Pure
// functions over bytes already read: they decide, the exchange moves bytes.
// A header line longer than the line buffer arrives as several pieces; only
// a piece that begins a line is tested against the rules, the others are
// forwarded as they are.
#pragma once

#include <cstddef>
#include <cstdint>

/// True when `line` is exactly "\r\n" or "\n": the end of a header block.
bool is_terminator_line(const char* line, std::size_t length);

/// The value of a Content-Length line: its name opens the line in any letter
/// case with the colon right after it, and the value is read as atol reads
/// it (white space, a sign, digits; none gives 0; beyond 64 bits the nearest
/// limit). Returns false for any other line.
bool parse_content_length_line(const char* line, std::size_t length, long long& value);

/// The status code of a response's first line, read as "%[^ ] %d" would
/// read it: a word without spaces, white space, a signed number. -1 when
/// there is none.
int parse_status_code(const char* line, std::size_t length);

/// True when the line's field name, in any letter case, is `name`, followed
/// directly (or after blanks) by a colon.
bool is_field_line(const char* line, std::size_t length, const char* name);

enum class TransferCoding { Absent, Chunked, Other };

/// Follows the codings of the Transfer-Encoding field across all its lines:
/// codings split at commas, blanks trimmed, letter case ignored, empty ones
/// skipped. Values are fed byte by byte, so a line in pieces is read whole.
struct CodingScan {
    TransferCoding last = TransferCoding::Absent;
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
    long long content_length = -1; // -1: no Content-Length line; the last one counts
    int status_code = -1;          // responses only; -1 when the first line has none
    TransferCoding transfer_coding = TransferCoding::Absent;
};

enum class HeaderSide { Request, Response };

/// The header-block rules applied to the pieces of one block in order.
struct HeaderBlockState {
    HeaderSide side = HeaderSide::Request;
    HeaderFacts facts;
    bool at_line_start = true; // the next piece begins a line
    bool first_line = true;
    bool dropping = false;   // the line being read (and its folded lines) is not forwarded
    bool in_codings = false; // the line being read is a Transfer-Encoding line
    CodingScan codings;
};

enum class PieceAction { Forward, Drop, End };

/// Applies the rules to the next piece of a block, as read: End for the
/// terminator line, Drop for a piece of the client's Proxy-Authorization
/// line (credentials meant for the proxy), otherwise Forward.
PieceAction take_header_piece(HeaderBlockState& state, const char* piece, std::size_t length);

/// Ends the block after its last piece, whether a terminator or the end of
/// the stream ended it.
void finish_header_block(HeaderBlockState& state);

enum class BodyKind { None, Length, Chunked, UntilEnd };

struct BodyFraming {
    BodyKind kind = BodyKind::None;
    long long length = 0; // for Length: the number of bytes
};

/// A request has a chunked body when its last coding is chunked, else a body
/// of its Content-Length when that is positive, else none.
BodyFraming request_body_framing(const HeaderFacts& facts);

/// True for the interim responses that another response follows: 1xx but 101.
bool is_interim_status(int status_code);

/// True when `method` is HEAD in any letter case.
bool is_head_method(const char* method);

/// A response has no body after HEAD and for 1xx, 204 and 304; otherwise
/// Transfer-Encoding decides (chunked, or else until the origin's end of
/// stream), then Content-Length (positive: that many bytes; -1 or none: until
/// the end of stream; any other: none).
BodyFraming response_body_framing(const HeaderFacts& facts, bool head_request);

enum class ChunkState {
    Size,           // hex digits of a chunk size
    SizeEnd,        // after the digits: blanks, then an extension or the line end
    Extension,      // a chunk extension, up to the line end
    SizeLineFeed,   // a CR was read in the size line
    Data,           // `remaining` data bytes to go
    DataEnd,        // the CR LF (or LF) after a chunk's data
    DataLineFeed,   // its CR was read
    TrailerStart,   // at the start of a trailer line, or of the empty line that ends them
    Trailer,        // inside a trailer line
    TrailerEndFeed, // a CR opened the empty last line
    Done,
    Broken,
};

/// The framing of a chunked body, followed as its bytes pass through.
struct ChunkedScan {
    ChunkState state = ChunkState::Size;
    std::uint64_t remaining = 0; // size being read, then data bytes left
    bool has_digits = false;
};

/// Scans the next bytes of a chunked body. Returns how many of them belong to
/// the body: all of them while it goes on; up to the end of the last chunk's
/// trailer section once state is Done; up to the byte that breaks the framing
/// once state is Broken (a bad size byte, a size beyond 63 bits, a missing
/// line end, a bare CR).
std::size_t scan_chunked(ChunkedScan& scan, const char* data, std::size_t size);

inline bool chunked_finished(const ChunkedScan& scan) {
    return scan.state == ChunkState::Done || scan.state == ChunkState::Broken;
}
