#include "relay/exchange.h"

#include "constants.h"
#include "front/reply.h"
#include "front/watchdog.h"
#include "io/splice.h"
#include "relay/framing.h"
#include "relay/head.h"
#include "relay/intermediary.h"

#include <cstring>

namespace {

/// A body being copied; a copy that stops to let the origin answer goes on
/// where it stopped.
struct BodyCopy {
    BodyFraming framing;
    long long left = 0; // Length: bytes still to come
    ChunkedScan chunks;
    std::size_t pending = 0; // body bytes at the source's head, taken but not yet written
};

enum class CopyStop { Done, SourceEnded, DestinationFailed, Interrupted };

char head_in[kHeadBytes];     // a header block as read
char head_out[kHeadOutBytes]; // ... and as it is forwarded

constexpr const char kLineEnd[] = "\r\n";

// Reads one header block from `source` whole, up to and including its
// terminator line (or to the end of the stream), and rewrites it by the
// rules of relay/head.h into head_out. TooLong when the block does not fit
// in kHeadBytes.
HeadRewrite take_header_block(InStream& source, const HeadRules& rules) {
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
    return rewrite_head(rules, head_in, length, head_out, sizeof head_out);
}

bool body_complete(const BodyCopy& copy) {
    if (copy.pending > 0) {
        return false;
    }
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

// Waits until `source` has bytes or `watch` has something to read; true
// for the latter, which wins when both are ready.
bool watch_ready_first(InStream& source, InStream& watch, bool copy_pending) {
    if (buffered(watch) > 0) {
        return true;
    }
    if (buffered(source) == 0 && source.ended && !copy_pending) {
        return false;
    }
    pollfd fds[2] = {{.fd = source.fd, .events = POLLIN, .revents = 0},
                     {.fd = watch.fd, .events = POLLIN, .revents = 0}};
    wait_until(fds, 2, buffered(source) > 0 || copy_pending ? kNoWait : kNoDeadline);
    return fds[1].revents != 0;
}

// The trailer section after the last chunk, read whole and rewritten by the
// header rules. One that they refuse, or that the end of the stream cuts,
// breaks the body as a cut does.
bool relay_trailers(BodyCopy& copy, InStream& source, OutStream& destination, CopyStop& stop) {
    HeadRewrite trailers = take_header_block(source, trailer_rules());
    if (trailers.verdict != HeadVerdict::Forward || !trailers.complete) {
        copy.chunks.state = ChunkState::Broken;
        stop = CopyStop::SourceEnded;
        return false;
    }
    copy.chunks.state = ChunkState::Done;
    if (!put(destination, head_out, trailers.length) || !flush(destination)) {
        stop = CopyStop::DestinationFailed;
        return false;
    }
    return true;
}

// Copies the next block of the body, as it arrives: the bytes that the
// framing takes from what `source` holds are written at once. While the
// write waits, `watch` (when not -1) is watched too: once it is readable the
// copy stops, and the bytes not yet written wait for the next call. Returns
// false with `stop` set once the copy is over.
bool copy_block(BodyCopy& copy, InStream& source, OutStream& destination, CopyStop& stop,
                int watch) {
    if (body_complete(copy)) {
        stop = CopyStop::Done;
        return false;
    }
    if (copy.pending == 0 && copy.chunks.state == ChunkState::Trailers) {
        return relay_trailers(copy, source, destination, stop);
    }
    if (copy.pending == 0) {
        std::size_t available = fill(source);
        if (available == 0) {
            stop = CopyStop::SourceEnded;
            return false;
        }
        copy.pending = take_body_bytes(copy, source.bytes + source.head, available);
    }
    std::size_t written = 0;
    IoResult result = send_now(destination, source.bytes + source.head, copy.pending, kNoDeadline,
                               written, watch);
    consume(source, written);
    copy.pending -= written;
    if (result == IoResult::Interrupted) {
        stop = CopyStop::Interrupted;
        return false;
    }
    if (result != IoResult::Done) {
        stop = CopyStop::DestinationFailed;
        return false;
    }
    return true;
}

enum class SpliceStep { Continue, Over, Unspliced };

// Moves the next block of a response body from socket to socket in the
// kernel, once none of it waits in the origin's stream: for a body of known
// length or one that runs to the origin's end (a chunked one is scanned as
// it passes). Unspliced: the streams copy this block, as after a wait that
// found the origin readable where splicing found nothing (an urgent byte
// stops a splice, never a read).
SpliceStep splice_block(BodyCopy& copy, SplicePipe& pipe, InStream& source, OutStream& destination,
                        CopyStop& stop) {
    BodyKind kind = copy.framing.kind;
    if ((kind != BodyKind::Length && kind != BodyKind::UntilEnd) || buffered(source) > 0 ||
        source.ended || destination.length > 0 || destination.failed || copy.pending > 0 ||
        source.kind != FdKind::Socket || destination.kind != FdKind::Socket || pipe.unsupported) {
        return SpliceStep::Unspliced;
    }
    if (body_complete(copy)) {
        stop = CopyStop::Done;
        return SpliceStep::Over;
    }
    std::size_t limit =
        kind == BodyKind::Length ? static_cast<std::size_t>(copy.left) : kSpliceBytes;
    std::size_t moved = 0;
    switch (splice_in(pipe, source.fd, limit, moved)) {
    case IoResult::Done:
        break;
    case IoResult::TimedOut:
        wait_until(source.fd, POLLIN, kNoDeadline);
        return SpliceStep::Unspliced;
    case IoResult::Ended:
        source.ended = true;
        stop = CopyStop::SourceEnded;
        return SpliceStep::Over;
    default:
        if (pipe.unsupported) {
            return SpliceStep::Unspliced;
        }
        source.ended = source.failed = true;
        stop = CopyStop::SourceEnded;
        return SpliceStep::Over;
    }
    if (kind == BodyKind::Length) {
        copy.left -= static_cast<long long>(moved);
    }
    std::size_t written = 0;
    IoResult result = splice_out(pipe, destination.fd, kNoDeadline, written);
    destination.delivered += written;
    if (result != IoResult::Done) {
        destination.failed = true;
        stop = CopyStop::DestinationFailed;
        return SpliceStep::Over;
    }
    return SpliceStep::Continue;
}

// Copies the response body, each block written as soon as it arrives.
CopyStop copy_body(BodyCopy& copy, InStream& source, OutStream& destination) {
    static SplicePipe pipe;
    CopyStop stop = CopyStop::Done;
    for (;;) {
        SpliceStep step = splice_block(copy, pipe, source, destination, stop);
        if (step == SpliceStep::Over ||
            (step == SpliceStep::Unspliced && !copy_block(copy, source, destination, stop, -1))) {
            return stop;
        }
    }
}

// Copies the request body, but stops with Interrupted as soon as `watch`
// has something to read, while waiting for the client's bytes or for the
// origin to take them: the origin answering before the body is through.
CopyStop copy_body_until_answer(BodyCopy& copy, InStream& source, OutStream& destination,
                                InStream& watch) {
    CopyStop stop = CopyStop::Done;
    do {
        if (!body_complete(copy) && watch_ready_first(source, watch, copy.pending > 0)) {
            return CopyStop::Interrupted;
        }
    } while (copy_block(copy, source, destination, stop, watch.fd));
    return stop;
}

BodyCopy start_body(BodyFraming framing) {
    BodyCopy copy;
    copy.framing = framing;
    copy.left = framing.kind == BodyKind::Length ? framing.length : 0;
    return copy;
}

struct Exchange {
    const ProxyRequest& request;
    Peer& client;
    InStream& client_in;
    OutStream& client_out;
    InStream& origin_in;
    OutStream& origin_out;
    HeaderFacts response; // the final response's head, once relayed
    bool answered = false;
    bool no_answer = false;   // the origin's stream ended before a byte of an answer
    bool body_unread = false; // the client announced more body than was read
    bool body_broken = false; // the request's chunked framing broke
};

// Relays the origin's next header block as the rules rewrite it. A block
// that the rules refuse gets the 502, or a reset once the client has any
// byte of the response. Returns false once the client has gone, or the
// origin has ended without a byte of the block.
bool relay_response_head(Exchange& exchange) {
    if (fill(exchange.origin_in) == 0) {
        exchange.no_answer = true;
        return false;
    }
    HeadRewrite head = take_header_block(exchange.origin_in, response_head_rules(exchange.request));
    if (head.verdict != HeadVerdict::Forward) {
        reply_error(kReplyBadResponse);
    }
    put(exchange.client_out, head_out, head.length);
    bool interim = is_interim_status(head.facts.status_code) && head.complete;
    // A final head whose body has begun to arrive waits for the body's first
    // write, which takes it along; anything else goes at once.
    if (interim || buffered(exchange.origin_in) == 0) {
        flush(exchange.client_out);
    }
    if (!interim) {
        exchange.response = head.facts;
        exchange.answered = true;
    }
    return !exchange.client_out.failed;
}

// Copies the request body to the origin. An origin that answers meanwhile
// (100 Continue, or a final response before the body is through) is relayed
// at once; a final answer ends the request: the rest is not read, and the
// origin connection's sending side is shut.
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
    if (exchange.answered && !body_complete(body)) {
        // The rest will not come: an origin that answered at once and reads
        // on (an echo, a stream) sees the request end instead of waiting.
        shut_write(exchange.origin_out);
    }
    exchange.body_broken =
        framing.kind == BodyKind::Chunked && body.chunks.state == ChunkState::Broken;
}

void write_request_line(OutStream& out, const ProxyRequest& request) {
    put_text(out, request.method);
    put_text(out, " ");
    put_text(out, request.path);
    put_text(out, " ");
    put_text(out, forwarded_protocol(request));
    put_text(out, kLineEnd);
}

// Sends the request line, the client's header block as the rules rewrite it
// and the body. A refused block reaches the origin as nothing and the client
// as the 431 or the 400. A chunked body whose framing breaks ends the
// request: the origin gets none of the rest, the client the 400, or a reset
// once it has any byte of a response.
void send_request(Exchange& exchange, const ProxyRequest& request) {
    HeadRewrite head = take_header_block(exchange.client_in, request_head_rules(request));
    if (head.verdict == HeadVerdict::TooLong) {
        reply_error(kReplyHeaderTooLong);
    }
    if (head.verdict == HeadVerdict::Malformed ||
        is_faulty_request_framing(request.protocol, head.facts)) {
        reply_error(kReplyBadHeader);
    }
    if (head.answer_here) {
        answer_max_forwards(exchange.client, request, head_in, head.block_length);
    }
    write_request_line(exchange.origin_out, request);
    put(exchange.origin_out, head_out, head.length);
    BodyFraming framing = request_body_framing(head.facts);
    exchange.body_unread = framing.kind != BodyKind::None;
    if (flush(exchange.origin_out)) {
        send_request_body(exchange, framing);
    }
    if (exchange.body_broken) {
        shut_write(exchange.origin_out);
        reply_error(kReplyBadHeader);
    }
}

// The client may have sent more than the exchange took: a pipelined request,
// a body that nothing announced, the rest of an upload the origin refused.
// The rest of an upload may still be on its way even when none has arrived.
void finish_with_client(const Exchange& exchange) {
    const InStream& client_in = exchange.client_in;
    disarm_watchdog(); // the response is whole: nothing may follow it now
    bool more_coming =
        buffered(client_in) > 0 ||
        (!client_in.ended &&
         (exchange.body_unread || wait_until(client_in.fd, POLLIN, kNoWait) == WaitResult::Ready));
    if (more_coming) {
        linger_for_client();
    }
}

} // namespace

ExchangeEnd relay_http_exchange(const ProxyRequest& request, Peer& client, Peer& origin) {
    Exchange exchange{.request = request,
                      .client = client,
                      .client_in = client.in,
                      .client_out = client.out,
                      .origin_in = origin.in,
                      .origin_out = origin.out,
                      .response = {}};
    arm_watchdog();
    send_request(exchange, request);
    // A failed write to the origin ends only the request: its answer may
    // still come. A client that has gone ends everything.
    while (!exchange.answered && !exchange.no_answer && !exchange.client_out.failed) {
        arm_watchdog();
        relay_response_head(exchange);
    }
    if (exchange.no_answer) {
        return ExchangeEnd::NoAnswer;
    }
    if (exchange.client_out.failed) {
        return ExchangeEnd::Done;
    }
    BodyCopy body =
        start_body(response_body_framing(exchange.response, is_head_method(request.method)));
    CopyStop stop = copy_body(body, exchange.origin_in, exchange.client_out);
    // A body that its framing says goes on, ended by the origin (even
    // cleanly), is cut: the client must not take it for a whole one.
    if (exchange.origin_in.failed ||
        (stop == CopyStop::SourceEnded && body.framing.kind != BodyKind::UntilEnd)) {
        flush(exchange.client_out);
        return ExchangeEnd::Cut;
    }
    if (flush(exchange.client_out)) {
        finish_with_client(exchange);
    }
    return ExchangeEnd::Done;
}
