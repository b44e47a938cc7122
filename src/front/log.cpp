// Writes the syslog line as syslog(3) does, "<30>Dec 18 20:46:09 wickerferry:
// proxying URL", as one datagram to /dev/log (or one NUL-ended record where
// /dev/log is a stream socket), the header from a small buffer and the URL
// where it lies: musl's syslog cuts a message at 1024 bytes and glibc's
// allocates, while the line of a request holds its whole URL, up to four
// times the request line. Neither bounds its wait for a receiver that has
// stopped reading; this one waits until the request's deadline.
#include "front/log.h"

#include "constants.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char kLogPath[] = "/dev/log";
// "<30>Dec 18 20:46:09 wickerferry: proxying ", with room to spare.
constexpr std::size_t kHeaderMax = 64;
constexpr int kSocketTypes[] = {SOCK_DGRAM, SOCK_STREAM};

// "<30>Dec 18 20:46:09 wickerferry: proxying ", the day padded with a space.
std::size_t format_header(char (&header)[kHeaderMax]) {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        (void)gmtime_r(&now, &local);
    }
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local) == 0) {
        stamp[0] = '\0';
    }
    int length = std::snprintf(header, sizeof header, "<%d>%s %s: proxying ", LOG_DAEMON | LOG_INFO,
                               stamp, kProgramName);
    if (length < 0) {
        return 0;
    }
    auto written = static_cast<std::size_t>(length);
    return written < sizeof header ? written : sizeof header - 1;
}

// Blocking calls, each bounded by the socket's send timeout: a Unix socket's
// connect and send wait for a receiver with it, and poll cannot tell when a
// full listen queue or datagram queue has room again.
bool bound_waits(int fd, long long deadline) {
    long long left = deadline == kNoDeadline ? 0 : deadline - monotonic_ms();
    if (deadline != kNoDeadline && left <= 0) {
        return false;
    }
    timeval limit{.tv_sec = static_cast<time_t>(left / 1000),
                  .tv_usec = static_cast<suseconds_t>(left % 1000 * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool timed_out(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

// Connects to /dev/log: a datagram socket, or a stream socket where that is
// what listens there. Done with `fd`; Failed when nothing listens; TimedOut.
IoResult connect_log(long long deadline, int& fd, bool& stream) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kLogPath, sizeof kLogPath);
    for (int type : kSocketTypes) {
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return IoResult::Failed;
        }
        if (!bound_waits(fd, deadline)) {
            return IoResult::TimedOut;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            stream = type == SOCK_STREAM;
            return IoResult::Done;
        }
        int error = errno;
        close(fd);
        if (timed_out(error)) {
            return IoResult::TimedOut;
        }
        if (error != EPROTOTYPE) {
            return IoResult::Failed;
        }
    }
    return IoResult::Failed;
}

} // namespace

IoResult log_proxying(const char* logged_url, long long deadline) {
    int fd = -1;
    bool stream = false;
    IoResult connected = connect_log(deadline, fd, stream);
    if (connected != IoResult::Done) {
        return connected == IoResult::TimedOut ? IoResult::TimedOut : IoResult::Done;
    }
    char header[kHeaderMax];
    char nul = '\0'; // a stream record ends with its NUL
    iovec parts[] = {
        {.iov_base = header, .iov_len = format_header(header)},
        {.iov_base = const_cast<char*>(logged_url), .iov_len = std::strlen(logged_url)},
        {.iov_base = &nul, .iov_len = stream ? 1U : 0U},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    // The socket stays open to the end, as syslog(3) keeps its own. A
    // stream's record is small beside a socket's buffer: one send takes it.
    if (!bound_waits(fd, deadline) ||
        (sendmsg(fd, &message, MSG_NOSIGNAL) < 0 && timed_out(errno))) {
        return IoResult::TimedOut;
    }
    return IoResult::Done;
}
