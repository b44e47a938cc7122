// Writes the syslog line as syslog(3) does, "<30>Dec 18 20:46:09 wickerferry:
// proxying URL", as one datagram to /dev/log (or one NUL-ended record where
// /dev/log is a stream socket), the header from a small buffer and the URL
// where it lies: musl's syslog cuts a message at 1024 bytes and glibc's
// allocates, while the line of a request holds its whole URL, up to four
// times the request line.
#include "front/log.h"

#include "constants.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char kLogPath[] = "/dev/log";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// "<30>Dec 18 20:46:09 wickerferry: proxying ", with room to spare.
constexpr std::size_t kHeaderMax = 64;

constexpr std::size_t text_length(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}
static_assert(sizeof "<30>Dec 18 20:46:09 : proxying " - 1 + text_length(kProgramName) <=
                  kHeaderMax,
              "the log header outgrows its buffer");
constexpr int kSocketTypes[] = {SOCK_DGRAM, SOCK_STREAM};

char* put_text(char* at, const char* text) {
    while (*text != '\0') {
        *at++ = *text++;
    }
    return at;
}

// Two digits of `value` (0 to 99), the first one `pad` when it would be 0.
char* put_two_digits(char* at, int value, char pad) {
    *at++ = value >= 10 ? static_cast<char>('0' + value / 10) : pad;
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// "<30>Dec 18 20:46:09 wickerferry: ", the day padded with a space.
char* put_header(char* at) {
    *at++ = '<';
    at = put_two_digits(at, LOG_DAEMON | LOG_INFO, '0');
    *at++ = '>';
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        (void)gmtime_r(&now, &local);
    }
    int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    at = put_text(at, kMonths[month]);
    *at++ = ' ';
    at = put_two_digits(at, local.tm_mday, ' ');
    *at++ = ' ';
    at = put_two_digits(at, local.tm_hour, '0');
    *at++ = ':';
    at = put_two_digits(at, local.tm_min, '0');
    *at++ = ':';
    at = put_two_digits(at, local.tm_sec, '0');
    *at++ = ' ';
    at = put_text(at, kProgramName);
    return put_text(at, ": ");
}

// Connects to /dev/log: a datagram socket, or a stream socket where that is
// what listens there. Returns the descriptor, or -1 when nothing listens.
int connect_log(bool& stream) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kLogPath, sizeof kLogPath);
    for (int type : kSocketTypes) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            stream = type == SOCK_STREAM;
            return fd;
        }
        int error = errno;
        close(fd);
        if (error != EPROTOTYPE) {
            return -1;
        }
    }
    return -1;
}

} // namespace

void log_proxying(const char* logged_url) {
    bool stream = false;
    int fd = connect_log(stream);
    if (fd < 0) {
        return;
    }
    char header[kHeaderMax];
    char* end = put_text(put_header(header), "proxying ");
    char nul = '\0'; // a stream record ends with its NUL
    iovec parts[] = {
        {.iov_base = header, .iov_len = static_cast<std::size_t>(end - header)},
        {.iov_base = const_cast<char*>(logged_url), .iov_len = std::strlen(logged_url)},
        {.iov_base = &nul, .iov_len = stream ? 1U : 0U},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    // Kept open to the end, as syslog(3) keeps its socket.
    (void)sendmsg(fd, &message, MSG_NOSIGNAL);
}
