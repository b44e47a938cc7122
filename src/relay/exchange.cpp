#include "relay/exchange.h"

#include "constants.h"
#include "front/reply.h"
#include "io/splice.h"
#include "relay/framing.h"
#include "relay/head.h"
#include "relay/intermediary.h"
#include "text.h"

#include <cstring>

namespace {

/// The deadline of a body under way: kIdleMs on from its start, and moved
/// kIdleMs on from now each time kWatchdogStrideBytes more have been
/// written, so that a transfer that keeps moving is never cut.
struct Pace {
    long long deadline = 0;
    long long unpaced = 0; // bytes written since the deadline last moved
};

Pace start_pace() {
    return {.deadline = monotonic_ms() + kIdleMs, .unpaced = 0};
}

// Counts `written` bytes for the pace; true when they moved its deadline.
bool keep_pace(Pace& pace, std::size_t written) {
    pace.unpaced += static_cast<long long>(written);
    if (pace.unpaced < kWatchdogStrideBytes) {
        return false;
    }
    pace.deadline = monotonic_ms() + kIdleMs;
    pace.unpaced = 0;
    return true;
}

/// A body being copied; a copy that stops to let the origin answer goes on
/// where it stopped.
struct BodyCopy {
    BodyFraming framing;
    long long left = 0; // Length: bytes still to come
    ChunkedScan chunks;
    std::size_t pending = 0; // body bytes at the source's head, taken but not yet written
    std::size_t piped = 0;   // ... or in the pipe
    Pace pace;
    bool from_client = false; // the request's body, not the response's
};

char head_in[kHeadBytes];     // a header block as read
char head_out[kHeadOutBytes]; // ... and as it is forwarded
HeadRewrite request_head;     // the client's block, in head_out until it is sent
// The pipe of both bodies' spliced blocks. The request's body is through,
// or what it left in the pipe dropped, before the response's body starts.
SplicePipe body_pipe;

// Ends the process for a wait that ran out: the 408 while it waited for the
// client, the 504 once it waited for the origin, which may have run the
// request. A client that has any byte of the response gets a reset instead.
[[noreturn]] void time_out(bool waited_for_origin) {
    reply_error(waited_for_origin ? kReplyOriginTimeout : kReplyTimeout);
}

// Reads one header block from `source` whole, up to and including its
// terminator line, by `deadline`, and rewrites it by `rules` into head_out.
// A block of the client's (its head, or its body's trailer section) that is
// late, cut by the end of its stream, too long or refused ends the process
// with the 408, the 400 or the 431; one of the origin's with the 504 or the
// 502 (a reset once the client has a byte of the response).
HeadRewrite take_header_block(InStream& source, const HeadRules& rules, bool from_client,
                              long long deadline) {
    HeadScan scan;
    std::size_t length = 0;
    while (!scan.done) {
        IoResult result = fill(source, deadline);
        if (result == IoResult::TimedOut) {
            time_out(!from_client);
        }
        if (result != IoResult::Done) {
            // Completing a cut head would forward a message its sender never
            // finished: a request without its If-Match, a response without
            // the rest of its fields.
            reply_error(from_client ? kReplyBadHeader : kReplyBadResponse);
        }
        if (length == sizeof head_in) {
            reply_error(from_client ? kReplyHeaderTooLong : kReplyBadResponse);
        }
        std::size_t room = sizeof head_in - length;
        std::size_t available = buffered(source);
        std::size_t take =
            scan_head(scan, source.bytes + source.head, available < room ? available : room);
        std::memcpy(head_in + length, source.bytes + source.head, take);
        consume(source, take);
        length += take;
    }
    HeadRewrite head = rewrite_head(rules, head_in, length, head_out, sizeof head_out);
    if (head.verdict == HeadVerdict::TooLong) {
        reply_error(from_client ? kReplyHeaderTooLong : kReplyBadResponse);
    }
    if (head.verdict != HeadVerdict::Forward) {
        reply_error(from_client ? kReplyBadHeader : kReplyBadResponse);
    }
    return head;
}

// Reads and drops a CONNECT request's header block, by `deadline`: a line
// longer than any buffer is dropped in pieces, and only the empty line
// ends the block.
void drop_header_block(InStream& source, long long deadline) {
    HeadScan scan;
    while (!scan.done) {
        IoResult result = fill(source, deadline);
        if (result == IoResult::TimedOut) {
            time_out(false);
        }
        if (result != IoResult::Done) {
            reply_error(kReplyBadHeader); // no tunnel for a request its client never finished
        }
        consume(source, scan_head(scan, source.bytes + source.head, buffered(source)));
    }
}

// Body bytes taken from the source that the destination does not have yet.
std::size_t unwritten(const BodyCopy& copy) {
    return copy.pending + copy.piped;
}

bool body_complete(const BodyCopy& copy) {
    if (unwritten(copy) > 0) {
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

// The trailer section after the last chunk, read whole and rewritten by the
// header rules; one that they refuse, or that the end of the stream cuts,
// ends the process as such a head does (for a response: the reset).
IoResult relay_trailers(BodyCopy& copy, InStream& source, OutStream& destination) {
    HeadRewrite trailers =
        take_header_block(source, trailer_rules(), copy.from_client, copy.pace.deadline);
    copy.chunks.state = ChunkState::Done;
    return send_pieces(destination, {{head_out, trailers.length}}, copy.pace.deadline);
}

// Copies the next block of the body, as it arrives: the bytes that the
// framing takes from what `source` holds are written at once. While the
// write waits, `watch` (when not -1) is watched too: once it is readable the
// copy stops with Interrupted, and the bytes not yet written wait for the
// next call. Done while the copy goes on; else what stopped it (Failed: the
// source's read or the destination's write, as `destination.failed` tells).
IoResult copy_block(BodyCopy& copy, InStream& source, OutStream& destination, int watch) {
    if (copy.pending == 0 && copy.chunks.state == ChunkState::Trailers) {
        return relay_trailers(copy, source, destination);
    }
    if (copy.pending == 0) {
        IoResult got = fill(source, copy.pace.deadline);
        if (got != IoResult::Done) {
            return got;
        }
        copy.pending = take_body_bytes(copy, source.bytes + source.head, buffered(source));
    }
    // What the destination takes now, then a wait for room: each write's
    // bytes count for the pace as soon as they have moved.
    bool tried_at_deadline = false;
    for (;;) {
        std::size_t written = 0;
        IoResult result = send_now(destination, source.bytes + source.head, copy.pending, kNoWait,
                                   written, watch);
        consume(source, written);
        copy.pending -= written;
        if (keep_pace(copy.pace, written)) {
            tried_at_deadline = false;
        }
        if (result != IoResult::TimedOut) {
            return result;
        }
        IoResult ready =
            wait_for_room(destination.fd, copy.pace.deadline, watch, tried_at_deadline);
        if (ready != IoResult::Done) {
            return ready;
        }
    }
}

// A body of known length, or one that runs to the origin's end, moves from
// socket to socket in the kernel once none of it waits in the streams (a
// chunked one is scanned as it passes, so it is copied). Bytes in the pipe
// go on through it.
bool splices(const BodyCopy& copy, const SplicePipe& pipe, const InStream& source,
             const OutStream& destination) {
    BodyKind kind = copy.framing.kind;
    return copy.piped > 0 ||
           ((kind == BodyKind::Length || kind == BodyKind::UntilEnd) && buffered(source) == 0 &&
            !source.ended && destination.length == 0 && !destination.failed && copy.pending == 0 &&
            source.kind == FdKind::Socket && destination.kind == FdKind::Socket &&
            !pipe.unsupported);
}

// Moves the next block of a body through the pipe: what the source holds
// now, once the pipe has written out what it held. Where splicing finds
// nothing although the source is readable (an urgent byte stops a splice,
// never a read), or is refused, the streams copy the block. `watch` is
// watched as copy_block does, while the block is awaited too: once it is
// readable the block stops with Interrupted, and the bytes the pipe holds
// wait for the next call.
IoResult splice_block(BodyCopy& copy, SplicePipe& pipe, InStream& source, OutStream& destination,
                      int watch) {
    if (copy.piped == 0) {
        std::size_t limit = copy.framing.kind == BodyKind::Length
                                ? static_cast<std::size_t>(copy.left)
                                : kSpliceBytes;
        switch (splice_in(pipe, source.fd, limit, copy.piped)) {
        case IoResult::Done:
            break;
        case IoResult::TimedOut: {
            pollfd fds[2] = {{.fd = source.fd, .events = POLLIN, .revents = 0},
                             {.fd = watch, .events = POLLIN, .revents = 0}};
            if (wait_until(fds, 2, copy.pace.deadline) == IoResult::TimedOut) {
                return IoResult::TimedOut;
            }
            if (fds[1].revents != 0) {
                return IoResult::Interrupted;
            }
            return copy_block(copy, source, destination, watch);
        }
        case IoResult::Ended:
            source.ended = true;
            return IoResult::Ended;
        default:
            if (pipe.unsupported) {
                return copy_block(copy, source, destination, watch);
            }
            source.ended = source.failed = true;
            return IoResult::Failed;
        }
        if (copy.framing.kind == BodyKind::Length) {
            copy.left -= static_cast<long long>(copy.piped);
        }
    }
    bool tried_at_deadline = false;
    for (;;) {
        std::size_t written = 0;
        IoResult result = splice_out(pipe, destination.fd, kNoWait, written);
        copy.piped -= written;
        destination.delivered += written;
        if (keep_pace(copy.pace, written)) {
            tried_at_deadline = false;
        }
        if (result != IoResult::TimedOut) {
            destination.failed = result == IoResult::Failed;
            return result;
        }
        IoResult ready =
            wait_for_room(destination.fd, copy.pace.deadline, watch, tried_at_deadline);
        if (ready != IoResult::Done) {
            return ready;
        }
    }
}

// Moves the next block of the body, through the pipe or the streams, with
// `watch` as copy_block has it.
IoResult move_block(BodyCopy& copy, InStream& source, OutStream& destination, int watch) {
    if (splices(copy, body_pipe, source, destination)) {
        return splice_block(copy, body_pipe, source, destination, watch);
    }
    return copy_block(copy, source, destination, watch);
}

// Moves the response body, each block written as soon as it arrives. Done
// once the framing says it is whole.
IoResult copy_body(BodyCopy& copy, InStream& source, OutStream& destination) {
    while (!body_complete(copy)) {
        IoResult result = move_block(copy, source, destination, -1);
        if (result != IoResult::Done) {
            return result;
        }
    }
    return IoResult::Done;
}

// Waits until `source` has bytes or `watch` has something to read; true
// for the latter, which wins when both are ready.
bool watch_ready_first(BodyCopy& copy, InStream& source, InStream& watch) {
    if (buffered(watch) > 0) {
        return true;
    }
    bool source_ready = buffered(source) > 0 || unwritten(copy) > 0;
    if (!source_ready && source.ended) {
        return false;
    }
    pollfd fds[2] = {{.fd = source.fd, .events = POLLIN, .revents = 0},
                     {.fd = watch.fd, .events = POLLIN, .revents = 0}};
    if (wait_until(fds, 2, source_ready ? kNoWait : copy.pace.deadline) == IoResult::TimedOut &&
        !source_ready) {
        time_out(false); // the client's body stopped
    }
    return fds[1].revents != 0;
}

// Moves the request body as copy_body moves the response's, but stops with
// Interrupted as soon as `watch` has something to read, while waiting for
// the client's bytes or for the origin to take them: the origin answering
// before the body is through.
IoResult copy_body_until_answer(BodyCopy& copy, InStream& source, OutStream& destination,
                                InStream& watch) {
    while (!body_complete(copy)) {
        if (watch_ready_first(copy, source, watch)) {
            return IoResult::Interrupted;
        }
        IoResult result = move_block(copy, source, destination, watch.fd);
        if (result != IoResult::Done) {
            return result;
        }
    }
    return IoResult::Done;
}

BodyCopy start_body(BodyFraming framing, bool from_client) {
    BodyCopy copy;
    copy.from_client = from_client;
    copy.framing = framing;
    copy.left = framing.kind == BodyKind::Length ? framing.length : 0;
    copy.pace = start_pace();
    return copy;
}

struct Exchange {
    const ProxyRequest& request;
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

// Relays the origin's next header block, which must be whole by
// `deadline`, as the rules rewrite it. Returns false once the client has
// gone, or the origin has ended without a byte of the block.
bool relay_response_head(Exchange& exchange, long long deadline) {
    IoResult first = fill(exchange.origin_in, deadline);
    if (first == IoResult::TimedOut) {
        time_out(true);
    }
    if (first != IoResult::Done) {
        exchange.no_answer = true;
        return false;
    }
    HeadRewrite head = take_header_block(exchange.origin_in, response_head_rules(exchange.request),
                                         false, deadline);
    long long write_deadline = monotonic_ms() + kIdleMs;
    IoResult sent = put(exchange.client_out, head_out, head.length, write_deadline);
    bool interim = is_interim_status(head.facts.status_code);
    // A final head whose body has begun to arrive waits for the body's first
    // write, which takes it along; anything else goes at once.
    if (sent == IoResult::Done && (interim || buffered(exchange.origin_in) == 0)) {
        sent = flush(exchange.client_out, write_deadline);
    }
    if (sent == IoResult::TimedOut) {
        time_out(false);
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
    BodyCopy body = start_body(framing, true);
    while (!exchange.answered) {
        IoResult stop = copy_body_until_answer(body, exchange.client_in, exchange.origin_out,
                                               exchange.origin_in);
        if (stop == IoResult::TimedOut) {
            time_out(unwritten(body) > 0); // bytes taken from the client wait for the origin
        }
        // An answer that begins while the body is on its way has its own
        // kIdleMs, from its first byte on.
        if (stop != IoResult::Interrupted ||
            !relay_response_head(exchange, monotonic_ms() + kIdleMs)) {
            break;
        }
    }
    exchange.body_unread = !body_complete(body) && !exchange.client_in.ended;
    if (body.piped > 0) {
        // Taken from the client, never to be sent, as the bytes the stream
        // holds are: the response's body needs the pipe empty.
        drop_held(body_pipe);
    }
    if (exchange.answered && !body_complete(body)) {
        // The rest will not come: an origin that answered at once and reads
        // on (an echo, a stream) sees the request end instead of waiting.
        shut_write(exchange.origin_out);
    }
    exchange.body_broken =
        framing.kind == BodyKind::Chunked && body.chunks.state == ChunkState::Broken;
}

// Sends the request line, the client's header block as the rules rewrote it
// and the body. A chunked body whose framing breaks ends the request: the
// origin gets none of the rest, the client the 400, or a reset once it has
// any byte of a response.
void send_request(Exchange& exchange, const ProxyRequest& request) {
    OutStream& out = exchange.origin_out;
    long long deadline = monotonic_ms() + kIdleMs;
    IoResult sent = send_pieces(out,
                                {text_piece(request.method),
                                 text_piece(" "),
                                 text_piece(request.path),
                                 text_piece(" "),
                                 text_piece(forwarded_protocol(request)),
                                 text_piece(kLineEnd),
                                 {head_out, request_head.length}},
                                deadline);
    if (sent == IoResult::TimedOut) {
        time_out(true);
    }
    BodyFraming framing = request_body_framing(request_head.facts);
    exchange.body_unread = framing.kind != BodyKind::None;
    if (sent == IoResult::Done) {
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
    bool more_coming =
        buffered(client_in) > 0 ||
        (!client_in.ended &&
         (exchange.body_unread || wait_until(client_in.fd, POLLIN, kNoWait) == IoResult::Done));
    if (more_coming) {
        linger_for_client();
    }
}

} // namespace

bool take_request_head(const ProxyRequest& request, Peer& client, long long deadline) {
    if (request.mode == RelayMode::Tunnel) {
        drop_header_block(client.in, deadline);
        return false;
    }
    request_head = take_header_block(client.in, request_head_rules(request), true, deadline);
    if (is_faulty_request_framing(request.protocol, request_head.facts)) {
        reply_error(kReplyBadHeader);
    }
    if (request_head.answer_here) {
        answer_max_forwards(client, request, head_in, request_head.block_length);
        return true;
    }
    return false;
}

void relay_http_exchange(const ProxyRequest& request, Peer& client, Peer& origin) {
    Exchange exchange{.request = request,
                      .client_in = client.in,
                      .client_out = client.out,
                      .origin_in = origin.in,
                      .origin_out = origin.out,
                      .response = {}};
    send_request(exchange, request);
    // Every head of the answer, the interim ones included, must be whole
    // kIdleMs after the request has gone. A failed write to the origin ends
    // only the request: its answer may still come. A client that has gone
    // ends everything.
    long long answer_deadline = monotonic_ms() + kIdleMs;
    while (!exchange.answered && !exchange.no_answer && !exchange.client_out.failed) {
        relay_response_head(exchange, answer_deadline);
    }
    if (exchange.no_answer) {
        reply_error(kReplyNoResponse); // a reset after an interim answer
    }
    if (exchange.client_out.failed) {
        return;
    }
    BodyCopy body =
        start_body(response_body_framing(exchange.response, is_head_method(request.method)), false);
    IoResult stop = copy_body(body, exchange.origin_in, exchange.client_out);
    if (stop == IoResult::TimedOut) {
        time_out(unwritten(body) == 0); // bytes taken from the origin wait for the client
    }
    // A body that its framing says goes on, ended by the origin (even
    // cleanly), is cut, and so is one whose chunked framing broke: the
    // client must not take it for a whole one.
    bool cut = (stop == IoResult::Failed && !exchange.client_out.failed) ||
               (stop == IoResult::Ended && body.framing.kind != BodyKind::UntilEnd) ||
               (body.framing.kind == BodyKind::Chunked && body.chunks.state == ChunkState::Broken);
    long long deadline = monotonic_ms() + kIdleMs;
    if (cut) {
        (void)flush(exchange.client_out, deadline);
        reset_client();
    }
    if (flush(exchange.client_out, deadline) == IoResult::Done) {
        finish_with_client(exchange);
    }
}
