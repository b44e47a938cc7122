#include "relay/exchange.h"

#include "constants.h"
#include "front/reply.h"
#include "front/watchdog.h"
#include "io/splice.h"
#include "relay/head.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

char head_in[kHeadBytes];     // a header block as read
char head_out[kHeadOutBytes]; // ... and as it is forwarded

constexpr const char kLineEnd[] = "\r\n";

// Writes `data` after whatever `out` holds, at once: received bytes never
// wait in a buffer for more to come.
bool send_block(OutStream& out, const char* data, std::size_t size) {
    if (!flush(out)) {
        return false;
    }
    out.failed = write_all(out.fd, data, size) != WriteResult::Written;
    return !out.failed;
}

bool body_complete(const BodyCopy& copy) {
    switch (copy.framing.kind) {
    case BodyKind::None:
        return true;
    case BodyKind::Length:
        return copy.left == 0;
    case BodyKind::Chunked:
        return chunked_finished(copy.chunks);
    case BodyKind::UntilEnd:
        return false;
    }
    return true;
}

// How many of the `available` bytes at `data` belong to the body.
std::size_t take_body_bytes(BodyCopy& copy, const char* data, std::size_t available) {
    switch (copy.framing.kind) {
    case BodyKind::None:
        return 0;
    case BodyKind::Length: {
        std::size_t take = available;
        if (static_cast<unsigned long long>(copy.left) < take) {
            take = static_cast<std::size_t>(copy.left);
        }
        copy.left -= static_cast<long long>(take);
        return take;
    }
    case BodyKind::Chunked:
        return scan_chunked(copy.chunks, data, available);
    case BodyKind::UntilEnd:
        return available;
    }
    return 0;
}

// Re-arms the watchdog when the bytes just copied hold one whose index is a
// multiple of the stride: after the first byte, then every stride bytes.
void note_copied(BodyCopy& copy, std::size_t count) {
    long long before = copy.copied;
    copy.copied += static_cast<long long>(count);
    long long next_mark =
        (before + kWatchdogStrideBytes - 1) / kWatchdogStrideBytes * kWatchdogStrideBytes;
    if (count > 0 && next_mark < copy.copied) {
        arm_watchdog();
    }
}

// Waits until `source` has bytes or `watch` has something to read; true
// for the latter, which wins when both are ready.
bool watch_ready_first(InStream& source, InStream& watch) {
    if (buffered(watch) > 0) {
        return true;
    }
    if (buffered(source) == 0 && source.ended) {
        return false;
    }
    pollfd fds[2] = {{.fd = source.fd, .events = POLLIN, .revents = 0},
                     {.fd = watch.fd, .events = POLLIN, .revents = 0}};
    wait_ready(fds, 2, buffered(source) > 0 ? 0 : -1);
    return fds[1].revents != 0;
}

// Copies the next block of the body, as it arrives. Returns false with
// `stop` set once the copy is over.
bool copy_block(BodyCopy& copy, InStream& source, OutStream& destination, CopyStop& stop) {
    if (body_complete(copy)) {
        stop = CopyStop::Done;
        return false;
    }
    std::size_t available = fill(source);
    if (available == 0) {
        stop = CopyStop::SourceEnded;
        return false;
    }
    const char* data = source.bytes + source.head;
    std::size_t take = take_body_bytes(copy, data, available);
    if (take > 0 && !send_block(destination, data, take)) {
        stop = CopyStop::DestinationFailed;
        return false;
    }
    consume(source, take);
    note_copied(copy, take);
    return true;
}

SplicePipe body_pipe;

enum class SpliceStep { Continue, Over, Unspliced };

// Moves the next block of a response body from socket to socket in the
// kernel, once none of it waits in the origin's stream: for a body of known
// length or one that runs to the origin's end (a chunked one is scanned as
// it passes). Unspliced: the streams copy this block.
SpliceStep splice_block(BodyCopy& copy, InStream& source, OutStream& destination, CopyStop& stop) {
    BodyKind kind = copy.framing.kind;
    if ((kind != BodyKind::Length && kind != BodyKind::UntilEnd) || buffered(source) > 0 ||
        source.ended || destination.length > 0 || destination.failed) {
        return SpliceStep::Unspliced;
    }
    if (body_complete(copy)) {
        stop = CopyStop::Done;
        return SpliceStep::Over;
    }
    std::size_t limit =
        kind == BodyKind::Length ? static_cast<std::size_t>(copy.left) : kSpliceBytes;
    std::size_t moved = 0;
    switch (splice_some(body_pipe, source.fd, destination.fd, limit, -1, moved)) {
    case SpliceResult::Moved:
        if (kind == BodyKind::Length) {
            copy.left -= static_cast<long long>(moved);
        }
        note_copied(copy, moved);
        return SpliceStep::Continue;
    case SpliceResult::NothingThere:
        wait_ready(source.fd, POLLIN, -1);
        return SpliceStep::Continue;
    case SpliceResult::Ended:
    case SpliceResult::ReadFailed:
        source.ended = true;
        stop = CopyStop::SourceEnded;
        return SpliceStep::Over;
    case SpliceResult::WriteFailed:
        destination.failed = true;
        stop = CopyStop::DestinationFailed;
        return SpliceStep::Over;
    case SpliceResult::Unsupported:
        break;
    }
    return SpliceStep::Unspliced;
}

struct Exchange {
    InStream& client_in;
    OutStream& client_out;
    InStream& origin_in;
    OutStream& origin_out;
    HeaderFacts response; // the final response's head, once relayed
    bool answered = false;
    bool body_unread = false;    // the client announced more body than was read
    bool body_broken = false;    // the request's chunked framing broke
    bool client_written = false; // a response block has gone to the client
    bool head_refused = false;   // the origin's block was refused after one had
};

// Relays the origin's next header block as the rules rewrite it. A block
// that the rules refuse gets the 502 while the client has nothing yet; after
// an interim block the exchange just ends. Returns false once the client
// has gone or the exchange has ended.
bool relay_response_head(Exchange& exchange) {
    HeadRewrite head = take_header_block(exchange.origin_in, HeaderSide::Response);
    if (head.verdict != HeadVerdict::Forward) {
        if (!exchange.client_written) {
            reply_error(kReplyBadResponse);
        }
        exchange.head_refused = true;
        return false;
    }
    exchange.client_written = true;
    send_block(exchange.client_out, head_out, head.length);
    if (!(is_interim_status(head.facts.status_code) && head.complete)) {
        exchange.response = head.facts;
        exchange.answered = true;
    }
    return !exchange.client_out.failed;
}

// Copies the request body to the origin. An origin that answers meanwhile
// (100 Continue, or a final response before the body is through) is relayed
// at once; a final answer ends the request, and the rest is not read.
void send_request_body(Exchange& exchange, BodyFraming framing) {
    BodyCopy body = start_body(framing);
    while (!exchange.answered) {
        CopyStop stop = copy_body_until_answer(body, exchange.client_in, exchange.origin_out,
                                               exchange.origin_in);
        if (stop != CopyStop::Interrupted || !relay_response_head(exchange)) {
            break;
        }
    }
    exchange.body_unread = !body_complete(body) && !exchange.client_in.ended;
    exchange.body_broken =
        framing.kind == BodyKind::Chunked && body.chunks.state == ChunkState::Broken;
}

void write_request_line(OutStream& out, const ProxyRequest& request) {
    put_text(out, request.method);
    put_text(out, " ");
    put_text(out, request.path);
    put_text(out, " ");
    put_text(out, request.protocol);
    put_text(out, kLineEnd);
}

// The client may have sent more than the exchange took: a pipelined request,
// a body that nothing announced, the rest of an upload the origin refused.
// The rest of an upload may still be on its way even when none has arrived.
void finish_with_client(const Exchange& exchange) {
    const InStream& client_in = exchange.client_in;
    pollfd entry{.fd = client_in.fd, .events = POLLIN, .revents = 0};
    bool more_coming = buffered(client_in) > 0 ||
                       (!client_in.ended && (exchange.body_unread || poll(&entry, 1, 0) > 0));
    if (!more_coming) {
        return;
    }
    stop_watchdog(); // the response is whole: no 408 may follow it now
    linger_for_client();
}

} // namespace

HeadRewrite take_header_block(InStream& source, HeaderSide side) {
    HeadScan scan;
    std::size_t length = 0;
    while (!scan.done) {
        std::size_t available = fill(source);
        if (available == 0) {
            break; // the stream ended first: the rules close the block
        }
        if (length == sizeof head_in) {
            HeadRewrite too_long;
            too_long.verdict = HeadVerdict::TooLong;
            return too_long;
        }
        std::size_t room = sizeof head_in - length;
        std::size_t take =
            scan_head(scan, source.bytes + source.head, available < room ? available : room);
        const char* taken = source.bytes + source.head;
        std::memcpy(head_in + length, taken, take);
        consume(source, take);
        length += take;
        // Each line that arrives whole earns a new countdown; bytes that
        // trickle inside one line do not.
        if (std::memchr(taken, '\n', take) != nullptr) {
            arm_watchdog();
        }
    }
    return rewrite_head(side, head_in, length, head_out, sizeof head_out);
}

BodyCopy start_body(BodyFraming framing) {
    BodyCopy copy;
    copy.framing = framing;
    copy.left = framing.kind == BodyKind::Length ? framing.length : 0;
    return copy;
}

CopyStop copy_body(BodyCopy& copy, InStream& source, OutStream& destination) {
    CopyStop stop = CopyStop::Done;
    for (;;) {
        SpliceStep step = splice_block(copy, source, destination, stop);
        if (step == SpliceStep::Over ||
            (step == SpliceStep::Unspliced && !copy_block(copy, source, destination, stop))) {
            return stop;
        }
    }
}

CopyStop copy_body_until_answer(BodyCopy& copy, InStream& source, OutStream& destination,
                                InStream& watch) {
    CopyStop stop = CopyStop::Done;
    do {
        if (!body_complete(copy) && watch_ready_first(source, watch)) {
            return CopyStop::Interrupted;
        }
    } while (copy_block(copy, source, destination, stop));
    return stop;
}

void relay_http_exchange(const ProxyRequest& request, const OriginLink& link) {
    Exchange exchange{.client_in = stdin_stream,
                      .client_out = stdout_stream,
                      .origin_in = *link.read_stream,
                      .origin_out = *link.write_stream,
                      .response = {}};
    arm_watchdog();
    HeadRewrite head = take_header_block(exchange.client_in, HeaderSide::Request);
    if (head.verdict == HeadVerdict::TooLong) {
        reply_error(kReplyHeaderTooLong);
    }
    if (head.verdict == HeadVerdict::Malformed) {
        reply_error(kReplyBadHeader);
    }
    write_request_line(exchange.origin_out, request);
    put(exchange.origin_out, head_out, head.length);
    BodyFraming framing = request_body_framing(head.facts);
    exchange.body_unread = framing.kind != BodyKind::None;
    if (flush(exchange.origin_out)) {
        send_request_body(exchange, framing);
    }
    if (exchange.body_broken) {
        // The origin gets none of the rest; the client the 400, unless a
        // response has begun.
        shutdown(link.socket_fd, SHUT_RDWR);
        if (!exchange.client_written) {
            reply_error(kReplyBadHeader);
        }
        return;
    }
    // A failed write to the origin ends only the request: its answer may
    // still come. A client that has gone ends everything.
    while (!exchange.answered && !exchange.client_out.failed && !exchange.head_refused) {
        arm_watchdog();
        relay_response_head(exchange);
    }
    if (exchange.client_out.failed || exchange.head_refused) {
        return;
    }
    BodyCopy body =
        start_body(response_body_framing(exchange.response, is_head_method(request.method)));
    copy_body(body, exchange.origin_in, exchange.client_out);
    if (flush(exchange.client_out)) {
        finish_with_client(exchange);
    }
}
