// The rules for a whole header block, the request's or the response's, read
// into one fixed buffer before any of it is forwarded. Pure functions: they
// find where a block ends, then refuse it or rewrite it into a message that
// every HTTP/1.1 parser frames the same way. The exchange moves the bytes.
#pragma once

#include "constants.h"
#include "relay/framing.h"

#include <cstddef>

/// Where the bytes of a block end as they arrive: at the end of its first
/// line that is exactly "\r\n" or "\n" (the terminator line).
struct HeadScan {
    std::size_t line_length = 0; // bytes of the line being read
    bool line_starts_with_cr = false;
    bool done = false;
};

/// Scans the next `size` bytes. Returns how many belong to the block: all of
/// them, or up to and including the terminator line's LF once `done` is set.
std::size_t scan_head(HeadScan& scan, const char* data, std::size_t size);

enum class HeadVerdict { Forward, Malformed, TooLong };

struct HeadRewrite {
    HeadVerdict verdict = HeadVerdict::Forward;
    HeaderFacts facts;      // what the rewritten block says of its message
    bool complete = false;  // the block ended with its terminator line
    std::size_t length = 0; // bytes written to `out`
};

/// Applies the rules to the `length` bytes of one block (for a response, its
/// status line first; for a request, the field lines only) and writes what
/// is to be forwarded to `out`; `block` is worked on in place.
///
/// Malformed: a NUL; a line without a colon; a field name that is not a
/// token (white space before the colon included); a control byte other than
/// HTAB in a field value or the status line; a response whose first line is
/// not a status line (see parse_status_code); where Transfer-Encoding is absent, a Content-Length
/// that is not one run of digits (or a list of the same run); more than kConnectionNamesMax names
/// in Connection lines; a request whose last transfer coding is not chunked.
///
/// Otherwise: a bare CR and each obs-fold become SP, every line end CR LF; Content-Length goes
/// where Transfer-Encoding is present and is kept once otherwise;
/// Connection, Proxy-Connection, Keep-Alive, Close, the fields that
/// Connection names (never Content-Length or Transfer-Encoding) and the
/// request's Proxy-Authorization go; "Connection: close" is added before the
/// terminator, but for an interim response. A block cut off by the end of
/// its stream gets its last line ended and "\r\n" for a terminator.
HeadRewrite rewrite_head(HeaderSide side, char* block, std::size_t length, char* out,
                         std::size_t capacity);
