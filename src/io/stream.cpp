#include "io/stream.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A write to a pipe that poll found writable takes this much without
// blocking; more could block until its reader takes it.
constexpr std::size_t kAtomicPipeBytes = PIPE_BUF;

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

FdKind open_kind(int fd) {
    int on = 1;
    // The one call that tells a socket, and keeps an urgent byte in the
    // stream: read past as any other, never a mark that stops a read.
    return setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) == 0 ? FdKind::Socket
                                                                         : FdKind::Other;
}

// One attempt at reading, without waiting.
ssize_t read_once(int fd, FdKind kind, char* buffer, std::size_t size) {
    if (kind == FdKind::Socket) {
        return recv(fd, buffer, size, MSG_DONTWAIT);
    }
    return read(fd, buffer, size);
}

// One attempt at writing, without waiting.
ssize_t write_once(int fd, FdKind kind, const char* data, std::size_t size) {
    if (kind == FdKind::Socket) {
        return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    hold_pipe_signal();
    return write(fd, data, size < kAtomicPipeBytes ? size : kAtomicPipeBytes);
}

// Waits until `fd` is ready for `events`; for a write, also until `watch`
// (when there is one) has something to read.
IoResult wait_for(int fd, short events, long long deadline, int watch) {
    pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = watch, .events = POLLIN, .revents = 0}};
    if (wait_until(entries, watch < 0 ? 1 : 2, deadline) == IoResult::TimedOut) {
        return IoResult::TimedOut;
    }
    return entries[1].revents != 0 ? IoResult::Interrupted : IoResult::Done;
}

} // namespace

IoResult wait_for_room(int fd, long long deadline, int watch, bool& tried_at_deadline) {
    if (tried_at_deadline || deadline == kNoWait) {
        return IoResult::TimedOut;
    }
    IoResult ready = wait_for(fd, POLLOUT, deadline, watch);
    if (ready == IoResult::TimedOut) {
        tried_at_deadline = true;
        return IoResult::Done;
    }
    return ready;
}

void hold_pipe_signal() {
    static bool held = false;
    if (!held) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
        held = true;
    }
}

void open_peer(Peer& peer, int in_fd, int out_fd) {
    // Field by field: the buffers need no clearing, and a whole new stream
    // would be built and copied, 64 KiB each.
    InStream& in = peer.in;
    in.fd = in_fd;
    in.kind = open_kind(in_fd);
    in.head = in.tail = 0;
    in.ended = in.failed = false;
    OutStream& out = peer.out;
    out.fd = out_fd;
    out.kind = out_fd == in_fd ? in.kind : open_kind(out_fd);
    out.length = 0;
    out.failed = false;
    out.delivered = 0;
}

IoResult read_some(int fd, FdKind kind, char* buffer, std::size_t size, long long deadline,
                   std::size_t& count) {
    count = 0;
    for (;;) {
        if (deadline_passed(deadline)) {
            return IoResult::TimedOut;
        }
        // Only a socket can be asked without waiting first.
        if (kind == FdKind::Other && wait_for(fd, POLLIN, deadline, -1) == IoResult::TimedOut) {
            return IoResult::TimedOut;
        }
        ssize_t got = read_once(fd, kind, buffer, size);
        if (got > 0) {
            count = static_cast<std::size_t>(got);
            return IoResult::Done;
        }
        if (got == 0) {
            return IoResult::Ended;
        }
        if (errno != EINTR && !would_block()) {
            return IoResult::Failed;
        }
        if (kind == FdKind::Socket && errno != EINTR &&
            (deadline == kNoWait || wait_until(fd, POLLIN, deadline) == IoResult::TimedOut)) {
            return IoResult::TimedOut;
        }
    }
}

IoResult write_all(int fd, FdKind kind, const char* data, std::size_t size, long long deadline,
                   std::size_t& written, int watch) {
    written = 0;
    bool tried_at_deadline = false;
    while (written < size) {
        if (kind == FdKind::Other) {
            // A write that poll found room for never blocks; no second try.
            IoResult ready = wait_for(fd, POLLOUT, deadline, watch);
            if (ready != IoResult::Done) {
                return ready;
            }
        }
        ssize_t sent = write_once(fd, kind, data + written, size - written);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0 || (errno != EINTR && !would_block())) {
            return IoResult::Failed;
        }
        if (kind == FdKind::Socket && errno != EINTR) {
            IoResult ready = wait_for_room(fd, deadline, watch, tried_at_deadline);
            if (ready != IoResult::Done) {
                return ready;
            }
        }
    }
    return IoResult::Done;
}

void shut_write(OutStream& out) {
    if (out.kind == FdKind::Socket) {
        shutdown(out.fd, SHUT_WR);
    } else {
        close(out.fd);
    }
}

IoResult fill(InStream& in, long long deadline) {
    if (in.head < in.tail) {
        return IoResult::Done;
    }
    in.head = in.tail = 0;
    if (in.ended) {
        return in.failed ? IoResult::Failed : IoResult::Ended;
    }
    std::size_t count = 0;
    IoResult result = read_some(in.fd, in.kind, in.bytes, sizeof in.bytes, deadline, count);
    if (result == IoResult::Done) {
        in.tail = count;
    } else if (result != IoResult::TimedOut) {
        in.ended = true;
        in.failed = result == IoResult::Failed;
    }
    return result;
}

IoResult read_line(InStream& in, char* line, std::size_t size, long long deadline,
                   std::size_t& stored) {
    stored = 0;
    IoResult result = IoResult::Done;
    while (stored + 1 < size && (result = fill(in, deadline)) == IoResult::Done) {
        const char* start = in.bytes + in.head;
        std::size_t take = buffered(in);
        if (take > size - 1 - stored) {
            take = size - 1 - stored;
        }
        const void* newline = std::memchr(start, '\n', take);
        if (newline != nullptr) {
            take = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        }
        std::memcpy(line + stored, start, take);
        stored += take;
        consume(in, take);
        if (newline != nullptr) {
            break;
        }
    }
    line[stored] = '\0';
    return result;
}

IoResult send_now(OutStream& out, const char* data, std::size_t size, long long deadline,
                  std::size_t& written, int watch) {
    written = 0;
    if (out.failed) {
        return IoResult::Failed;
    }
    IoResult result = IoResult::Done;
    std::size_t held = out.length;
    if (held > 0) {
        // Data that fits behind the held bytes goes with them: one write, and
        // one segment where a response head and the start of its body would
        // take two. What of it does not go out stays the caller's.
        std::size_t gathered = size <= sizeof out.bytes - held ? size : 0;
        if (gathered > 0) {
            std::memcpy(out.bytes + held, data, gathered);
        }
        std::size_t moved = 0;
        result = write_all(out.fd, out.kind, out.bytes, held + gathered, deadline, moved, watch);
        out.delivered += moved;
        std::size_t from_held = moved < held ? moved : held;
        written = moved - from_held;
        std::memmove(out.bytes, out.bytes + from_held, held - from_held);
        out.length = held - from_held;
        if (gathered > 0) {
            out.failed = result == IoResult::Failed;
            return result;
        }
    }
    if (result == IoResult::Done && size > 0) {
        result = write_all(out.fd, out.kind, data, size, deadline, written, watch);
        out.delivered += written;
    }
    out.failed = result == IoResult::Failed;
    return result;
}

IoResult flush(OutStream& out, long long deadline) {
    std::size_t written = 0;
    return send_now(out, nullptr, 0, deadline, written);
}

IoResult put(OutStream& out, const char* data, std::size_t size, long long deadline) {
    if (out.failed) {
        return IoResult::Failed;
    }
    if (size > sizeof out.bytes - out.length) {
        if (size >= sizeof out.bytes) {
            // Too big to gather: write it as it is rather than copy it piecemeal.
            std::size_t written = 0;
            return send_now(out, data, size, deadline, written);
        }
        if (IoResult result = flush(out, deadline); result != IoResult::Done) {
            return result;
        }
    }
    std::memcpy(out.bytes + out.length, data, size);
    out.length += size;
    return IoResult::Done;
}

IoResult send_pieces(OutStream& out, std::initializer_list<Piece> pieces, long long deadline) {
    for (const Piece& piece : pieces) {
        if (IoResult result = put(out, piece.data, piece.size, deadline);
            result != IoResult::Done) {
            return result;
        }
    }
    return flush(out, deadline);
}
