// The CONNECT tunnel. The 200 line goes out within kIdleSeconds, and from
// then on the tunnel keeps its own time: kIdleSeconds since the last byte
// moved either way, and as long
// for a direction whose destination takes none of its bytes. One poll loop
// serves both directions. Each has its own state and its own bytes in
// flight: a pipe when both of its sockets can be spliced, else the input
// stream's buffer. A direction whose destination takes nothing more waits
// for that destination only and stops reading its own source; the other
// direction goes on.
#include "relay/tunnel.h"

#include "constants.h"
#include "front/reply.h"
#include "io/splice.h"

namespace {

constexpr char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";

/// One way through the tunnel.
struct Direction {
    InStream* from;
    OutStream* to;
    SplicePipe pipe;
    bool reading = true; // `from` has not ended
    bool open = true;    // not yet ended: its end was not yet passed on
    bool moved = false;  // bytes moved in the last wakeup
    long long moved_at = 0;
};

bool pending(const Direction& way) {
    return way.pipe.held > 0 || buffered(*way.from) > 0;
}

bool splices(const Direction& way) {
    return way.from->kind == FdKind::Socket && way.to->kind == FdKind::Socket &&
           !way.pipe.unsupported;
}

// Writes what the direction holds, as much as its destination takes now.
// Failed once it has failed; Done otherwise.
IoResult write_held(Direction& way) {
    std::size_t written = 0;
    IoResult result = IoResult::Done;
    if (way.pipe.held > 0) {
        result = splice_out(way.pipe, way.to->fd, kNoWait, written);
    } else if (buffered(*way.from) > 0) {
        InStream& from = *way.from;
        result = write_all(way.to->fd, way.to->kind, from.bytes + from.head, buffered(from),
                           kNoWait, written);
        consume(from, written);
    }
    way.to->delivered += written;
    way.moved = way.moved || written > 0;
    return result == IoResult::Failed ? IoResult::Failed : IoResult::Done;
}

// Reads what the source holds now: into the pipe, or into the stream's
// buffer where splicing is refused or finds nothing although the source is
// readable (a socket stopped at an urgent byte, which a read passes).
// Failed once it has failed; Done otherwise.
IoResult read_source(Direction& way) {
    std::size_t count = 0;
    IoResult result = IoResult::TimedOut;
    if (splices(way)) {
        result = splice_in(way.pipe, way.from->fd, kSpliceBytes, count);
    }
    if (result == IoResult::TimedOut || (result == IoResult::Failed && way.pipe.unsupported)) {
        InStream& from = *way.from;
        from.head = from.tail = 0;
        result = read_some(from.fd, from.kind, from.bytes, kIoChunk, kNoWait, count);
        from.tail = count;
    }
    way.moved = way.moved || count > 0;
    if (result == IoResult::Ended) {
        way.reading = false;
    }
    return result == IoResult::Failed ? IoResult::Failed : IoResult::Done;
}

// Serves one direction that the wait found ready: Failed once a read or a
// write has failed, which ends the tunnel.
IoResult serve(Direction& way) {
    if (pending(way) && write_held(way) == IoResult::Failed) {
        return IoResult::Failed;
    }
    if (!pending(way) && way.reading) {
        if (read_source(way) == IoResult::Failed) {
            return IoResult::Failed;
        }
        if (pending(way) && write_held(way) == IoResult::Failed) {
            return IoResult::Failed;
        }
    }
    if (!pending(way) && !way.reading) {
        way.open = false;
        shut_write(*way.to); // Descriptors 0 and 1 are one socket: only its sending side is shut
    }
    return IoResult::Done;
}

// What a direction waits for: its destination while it holds bytes, else
// its source.
pollfd watch_of(const Direction& way) {
    if (pending(way)) {
        return pollfd{.fd = way.to->fd, .events = POLLOUT, .revents = 0};
    }
    return pollfd{.fd = way.from->fd, .events = POLLIN, .revents = 0};
}

// The wait's deadline: kIdleSeconds after the last byte moved either way,
// or sooner after the last progress of a direction that holds bytes.
long long next_deadline(const Direction (&ways)[2], long long last_moved) {
    long long deadline = last_moved + kIdleMs;
    for (const Direction& way : ways) {
        if (way.open && pending(way) && way.moved_at + kIdleMs < deadline) {
            deadline = way.moved_at + kIdleMs;
        }
    }
    return deadline;
}

void relay_both_ways(Direction (&ways)[2]) {
    long long last_moved = monotonic_ms();
    ways[0].moved_at = ways[1].moved_at = last_moved;
    while (ways[0].open || ways[1].open) {
        pollfd watched[2] = {};
        Direction* owner[2] = {};
        nfds_t count = 0;
        for (Direction& way : ways) {
            if (way.open) {
                watched[count] = watch_of(way);
                owner[count++] = &way;
            }
        }
        if (wait_until(watched, count, next_deadline(ways, last_moved)) == IoResult::TimedOut) {
            if ((ways[0].open && pending(ways[0])) || (ways[1].open && pending(ways[1]))) {
                return; // a peer that stopped reading
            }
            // Both sides silent. Once the origin's direction has ended the
            // client's sending side is shut: the reply cannot be written
            // and the process ends with status 1 all the same.
            reply_error(kReplyTimeout);
        }
        bool moved = false;
        for (nfds_t i = 0; i < count; ++i) {
            owner[i]->moved = false;
            if (watched[i].revents != 0 && serve(*owner[i]) == IoResult::Failed) {
                return;
            }
            moved = moved || owner[i]->moved;
        }
        if (moved) {
            last_moved = monotonic_ms();
            for (Direction& way : ways) {
                way.moved_at = way.moved ? last_moved : way.moved_at;
            }
        }
    }
}

} // namespace

void run_tunnel(Peer& client, Peer& origin) {
    allow_page_after_output();
    long long deadline = monotonic_ms() + kIdleMs;
    IoResult sent = send_pieces(client.out, {{kEstablished, sizeof kEstablished - 1}}, deadline);
    if (sent == IoResult::TimedOut) {
        reply_error(kReplyTimeout);
    }
    if (sent != IoResult::Done) {
        return;
    }

    // What the client sent right behind its header block is tunnel data: it
    // waits in the client's stream, the first bytes of that direction.
    Direction ways[2] = {
        {.from = &client.in, .to = &origin.out, .pipe = {}},
        {.from = &origin.in, .to = &client.out, .pipe = {}},
    };
    ways[0].reading = !client.in.ended;
    relay_both_ways(ways);
}
