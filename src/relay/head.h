// The rules for a whole header block, the request's, the response's or a
// chunked body's trailer section, read into one fixed buffer before any of it
// is forwarded. Pure functions: they
// find where a block ends, then refuse it or rewrite it into a message that
// every HTTP/1.1 parser frames the same way. The exchange moves the bytes.
#pragma once

#include "constants.h"
#include "relay/framing.h"

#include <cstddef>

/// The proxy's name in the Via lines it adds (RFC 9110 §7.6.3).
inline constexpr const char* kViaName = kProgramName;

/// What the exchange tells the rules about the block at hand.
struct HeadRules {
    HeaderSide side = HeaderSide::Request;
    const char* host = nullptr;   // Request: the target's authority, for the Host line
    const char* received = "1.1"; // Request: the client's version, for the Via line
    bool max_forwards = false;    // Request: TRACE or OPTIONS, which Max-Forwards counts down
    bool client_1_0 = false;      // Response: the request was HTTP/1.0
    const char* date = nullptr;   // Response: the Date line's value, where the origin sent none
};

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
    HeaderFacts facts;            // what the rewritten block says of its message
    bool complete = false;        // the block ended with its terminator line
    bool answer_here = false;     // Max-Forwards is 0: the proxy answers, nothing goes on
    std::size_t block_length = 0; // the block as normalized in place, for that answer
    std::size_t length = 0;       // bytes written to `out`
};

/// Applies the rules to the `length` bytes of one block (for a response, its
/// status line first; for a request or a trailer section, the field lines
/// only) and writes what is to be forwarded to `out`; `block` is worked on
/// in place.
///
/// Malformed: a NUL; a line without a colon; a field name that is not a
/// token (white space before the colon included); a control byte other than
/// HTAB in a field value or the status line; a response whose first line is
/// not a status line (see parse_status_line), or is a 101 (the proxy switches
/// no protocol); a Transfer-Encoding whose codings are not chunked alone
/// (see CodingScan), or any in a response to an HTTP/1.0 request; where
/// Transfer-Encoding is absent, a Content-Length that is not one run of
/// digits (or a list of the same run); more than kConnectionNamesMax names
/// in Connection lines.
///
/// Otherwise: a bare CR and each obs-fold become SP, every line end CR LF.
/// The status line goes out as "HTTP/1.1 CODE REASON". Content-Length goes
/// where Transfer-Encoding is present and is kept once otherwise;
/// Transfer-Encoding goes out as one "Transfer-Encoding: chunked"; both go
/// from 1xx and 204 responses and from trailers. Connection,
/// Proxy-Connection, Keep-Alive, Close, TE, Upgrade, the fields that
/// Connection names (never Content-Length or Transfer-Encoding) and
/// Proxy-Authorization (but in a response) go. A request gets one Host line
/// first, from the target, in place of every Host line it had; with
/// `max_forwards`, a Max-Forwards of digits is written one lower, and at 0
/// nothing is written and `answer_here` is set. A response without Date gets
/// one. Requests and responses get "Via: VERSION wickerferry" after their
/// fields, then "Connection: close" but for an interim response. An interim
/// response to an HTTP/1.0 request is dropped (`length` 0). A block cut off
/// by the end of its stream gets its last line ended and "\r\n" for a
/// terminator.
HeadRewrite rewrite_head(const HeadRules& rules, char* block, std::size_t length, char* out,
                         std::size_t capacity);

/// Writes the field lines of a block that rewrite_head has normalized to
/// `out`, each with CR LF, the values of Proxy-Authorization and Cookie as
/// "***", then the empty line: the echo of a TRACE request. Returns the bytes written, or
/// `capacity` + 1 when they do not fit.
std::size_t echo_head(const char* block, std::size_t length, char* out, std::size_t capacity);
