// The CONNECT tunnel. The request's header block is read and dropped, the
// 200 line goes out under the watchdog, and from then on the tunnel keeps its
// own time: every wait for either side, and every wait for a side to take
// more of a chunk, is bounded by kIdleSeconds. A chunk moves from socket to
// socket in the kernel (io/splice.h); where a descriptor cannot be spliced,
// one transfer buffer serves both directions. Either way a chunk is written
// out whole before the next wait.
#include "relay/tunnel.h"

#include "constants.h"
#include "front/reply.h"
#include "front/watchdog.h"
#include "io/splice.h"
#include "io/stream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";
constexpr int kIdleMs = static_cast<int>(kIdleSeconds) * 1000;

char chunk[kIoChunk];

/// One way through the tunnel.
struct Direction {
    int from;
    int to;
    bool open; // not yet ended: `from` is still read
};

enum class Step { Moved, Ended, Failed };

// Reads and drops the header lines that follow the request line, up to the
// empty line that ends them or the end of the stream. A line longer than
// one read arrives in pieces; only a piece that starts a line can end the
// block.
void discard_header_block() {
    static char line[kLineMax];
    bool line_start = true;
    for (;;) {
        std::size_t length = read_line(stdin_stream, line, sizeof line);
        if (length == 0) {
            return;
        }
        bool empty =
            (length == 1 && line[0] == '\n') || (length == 2 && line[0] == '\r' && line[1] == '\n');
        if (line_start && empty) {
            return;
        }
        line_start = line[length - 1] == '\n';
    }
}

constexpr long kReadFailed = -1;
constexpr long kNothingThere = -2;

// Reads what a descriptor that the wait found ready holds into the transfer
// buffer: the count, 0 at the end of the stream, kReadFailed or kNothingThere.
long read_ready(int fd) {
    for (;;) {
        ssize_t count = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count < 0 && errno == ENOTSOCK) {
            count = read(fd, chunk, sizeof chunk); // a pipe, in a run by hand
        }
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingThere : kReadFailed;
    }
}

SplicePipe tunnel_pipe;

// Moves one chunk along `way`, writing all of it before returning: through
// the kernel where the descriptors allow, else through the transfer buffer.
Step move_chunk(const Direction& way) {
    std::size_t moved = 0;
    switch (splice_some(tunnel_pipe, way.from, way.to, kSpliceBytes, kIdleMs, moved)) {
    case SpliceResult::Moved:
    case SpliceResult::NothingThere:
        return Step::Moved;
    case SpliceResult::Ended:
        return Step::Ended;
    case SpliceResult::ReadFailed:
    case SpliceResult::WriteFailed:
        return Step::Failed;
    case SpliceResult::Unsupported:
        break;
    }
    long count = read_ready(way.from);
    if (count == kNothingThere) {
        return Step::Moved;
    }
    if (count == 0) {
        return Step::Ended;
    }
    if (count < 0 || write_all(way.to, chunk, static_cast<std::size_t>(count), kIdleMs) !=
                         WriteResult::Written) {
        return Step::Failed;
    }
    return Step::Moved;
}

// Passes an end of stream on to the peer behind `fd`. Descriptors 0 and 1
// are one socket under a super-server, so only its sending side is shut.
void shut_sending(int fd) {
    if (shutdown(fd, SHUT_WR) < 0 && errno == ENOTSOCK) {
        close(fd); // a pipe ends by being closed
    }
}

} // namespace

void run_tunnel(const OriginLink& link) {
    const int origin = link.socket_fd;
    discard_header_block();
    put(stdout_stream, kEstablished, sizeof kEstablished - 1);
    if (!flush(stdout_stream)) {
        return;
    }
    disarm_watchdog();

    // What the client sent right behind its header block is tunnel data.
    if (buffered(stdin_stream) > 0) {
        if (write_all(origin, stdin_stream.bytes + stdin_stream.head, buffered(stdin_stream),
                      kIdleMs) != WriteResult::Written) {
            return;
        }
        consume(stdin_stream, buffered(stdin_stream));
    }

    Direction ways[2] = {
        {.from = stdin_stream.fd, .to = origin, .open = !stdin_stream.ended},
        {.from = origin, .to = stdout_stream.fd, .open = true},
    };
    if (!ways[0].open) {
        shut_sending(origin);
    }
    while (ways[0].open || ways[1].open) {
        pollfd watched[2] = {};
        Direction* owner[2] = {};
        nfds_t count = 0;
        for (Direction& way : ways) {
            if (way.open) {
                watched[count] = pollfd{.fd = way.from, .events = POLLIN, .revents = 0};
                owner[count++] = &way;
            }
        }
        if (!wait_ready(watched, count, kIdleMs)) {
            // Both sides silent. Once the origin's direction has ended the
            // client's sending side is shut: the reply cannot be written
            // and the process ends with status 1 all the same.
            reply_error(kReplyTimeout);
        }
        // The client's side first, and one direction per wakeup.
        nfds_t ready = 0;
        while (ready < count && watched[ready].revents == 0) {
            ++ready;
        }
        if (ready == count) {
            return; // the wait failed: there is nothing to read on
        }
        Direction& way = *owner[ready];
        switch (move_chunk(way)) {
        case Step::Moved:
            break;
        case Step::Ended:
            way.open = false;
            shut_sending(way.to);
            break;
        case Step::Failed:
            return;
        }
    }
}
