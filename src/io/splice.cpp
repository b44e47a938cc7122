#include "io/splice.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// SPLICE_F_NONBLOCK covers only the pipe: a socket is spliced without
// blocking only when its descriptor is non-blocking. The client's socket,
// which the super-server hands over blocking, is made so once; `last` is
// the socket the pipe made so before, as source or as destination.
void make_nonblocking(int fd, int& last) {
    if (fd != last) {
        int on = 1;
        (void)ioctl(fd, FIONBIO, &on);
        last = fd;
    }
}

bool open_pipe(SplicePipe& pipe) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        pipe.unsupported = true;
        return false;
    }
    pipe.read_end = ends[0];
    pipe.write_end = ends[1];
    // A larger pipe moves more per call; where the system refuses, the
    // default one serves.
    (void)fcntl(pipe.write_end, F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));
    hold_pipe_signal(); // splice has no MSG_NOSIGNAL
    return true;
}

} // namespace

IoResult splice_in(SplicePipe& pipe, int from, std::size_t limit, std::size_t& count) {
    count = 0;
    if (pipe.unsupported || (pipe.read_end < 0 && !open_pipe(pipe))) {
        return IoResult::Failed;
    }
    make_nonblocking(from, pipe.from);
    for (;;) {
        ssize_t got = splice(from, nullptr, pipe.write_end, nullptr,
                             limit < kSpliceBytes ? limit : kSpliceBytes, kSpliceFlags);
        if (got > 0) {
            count = static_cast<std::size_t>(got);
            pipe.held = count;
            return IoResult::Done;
        }
        if (got == 0) {
            return IoResult::Ended;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::TimedOut;
        }
        if (errno == EINVAL) {
            pipe.unsupported = true;
        }
        return IoResult::Failed;
    }
}

IoResult splice_out(SplicePipe& pipe, int to, long long deadline, std::size_t& written) {
    written = 0;
    make_nonblocking(to, pipe.to);
    bool tried_at_deadline = false;
    while (pipe.held > 0) {
        ssize_t sent = splice(pipe.read_end, nullptr, to, nullptr, pipe.held, kSpliceFlags);
        if (sent > 0) {
            pipe.held -= static_cast<std::size_t>(sent);
            written += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IoResult ready = wait_for_room(to, deadline, -1, tried_at_deadline);
            if (ready != IoResult::Done) {
                return ready;
            }
            continue;
        }
        return IoResult::Failed;
    }
    return IoResult::Done;
}

void drop_held(SplicePipe& pipe) {
    if (pipe.read_end >= 0) {
        close(pipe.read_end);
        close(pipe.write_end);
    }
    pipe.read_end = pipe.write_end = -1;
    pipe.held = 0;
}
