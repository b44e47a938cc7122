#include "io/splice.h"

#include "front/watchdog.h"
#include "io/stream.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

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
    return true;
}

void give_up(SplicePipe& pipe) {
    close(pipe.read_end);
    close(pipe.write_end);
    pipe.read_end = pipe.write_end = -1;
    pipe.unsupported = true;
}

// Splices from the pipe to `to`. splice has no MSG_NOSIGNAL, so SIGPIPE is
// held back around the call, and one that the call raised is taken before
// it is let through again (a call that moved part of its bytes may have
// raised one too): the signal's disposition, the super-server's, never
// comes into play.
ssize_t splice_out(int from, int to, std::size_t size) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t count = splice(from, nullptr, to, nullptr, size, kSpliceFlags);
    int saved = errno;
    timespec none{};
    (void)sigtimedwait(&pipe_signal, nullptr, &none);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return count;
}

// SPLICE_F_NONBLOCK covers only the pipe: a socket is spliced without
// blocking only when its descriptor is non-blocking, and a splice that
// blocked would hold off the watchdog. The client's socket, which the
// super-server hands over blocking, is made non-blocking; other descriptors
// (a file in a run by hand) are left as they are.
void make_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    struct stat status {};
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fstat(fd, &status) == 0 &&
        S_ISSOCK(status.st_mode)) {
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Writes the `left` bytes that wait in the pipe through a buffer: for a
// destination that cannot take spliced bytes. Splicing ends for good.
bool drain_pipe(SplicePipe& pipe, int to, std::size_t left, int timeout_ms) {
    static char buffer[16384];
    while (left > 0) {
        ssize_t count = read(pipe.read_end, buffer, left < sizeof buffer ? left : sizeof buffer);
        if (count <= 0 || write_all(to, buffer, static_cast<std::size_t>(count), timeout_ms) !=
                              WriteResult::Written) {
            return false;
        }
        left -= static_cast<std::size_t>(count);
    }
    give_up(pipe);
    return true;
}

} // namespace

SpliceResult splice_some(SplicePipe& pipe, int from, int to, std::size_t limit, int timeout_ms,
                         std::size_t& moved) {
    moved = 0;
    if (pipe.unsupported || (pipe.read_end < 0 && !open_pipe(pipe))) {
        return SpliceResult::Unsupported;
    }
    make_nonblocking(from);
    make_nonblocking(to);
    ssize_t count = -1;
    do {
        count = splice(from, nullptr, pipe.write_end, nullptr,
                       limit < kSpliceBytes ? limit : kSpliceBytes, kSpliceFlags);
    } while (count < 0 && errno == EINTR);
    if (count == 0) {
        return SpliceResult::Ended;
    }
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SpliceResult::NothingThere;
        }
        if (errno == EINVAL) {
            give_up(pipe);
            return SpliceResult::Unsupported;
        }
        return SpliceResult::ReadFailed;
    }
    std::size_t left = static_cast<std::size_t>(count);
    while (left > 0) {
        ssize_t sent = splice_out(pipe.read_end, to, left);
        if (sent > 0) {
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno == EAGAIN) {
            if (wait_ready(to, POLLOUT, timeout_ms)) {
                continue;
            }
        } else if (sent < 0 && errno == EINVAL) {
            if (drain_pipe(pipe, to, left, timeout_ms)) {
                break;
            }
        }
        give_up(pipe); // what it holds can go nowhere else
        return SpliceResult::WriteFailed;
    }
    moved = static_cast<std::size_t>(count);
    return SpliceResult::Moved;
}
