// The production deployment's /dev/log: a long-lived process per instance
// that takes each request's syslog line and hands it on to the journal.
//
// journald reads a dozen /proc files of every new process that logs to it,
// and every request is a new process: that reading cost more than the rest
// of the line's work together. Passed on by this one process, whose
// details journald keeps, a line costs it only the write. The line goes on
// as it came, with the sender's process ID, as the kernel tells it, put
// after the identifier ("wickerferry[PID]: proxying URL"), as syslog(3)
// writes it with LOG_PID: the journal keeps that ID as SYSLOG_PID, and its
// own _PID is this process's. Since the journal cannot tell who wrote a
// line that comes through here, only the program's lines go on: "<30>", a
// time stamp and "wickerferry: ", no longer than the program writes them.
// Anything else is dropped and counted on standard error.
//
// systemd starts it on the first line (wickerferry-proxy-log@.socket hands
// over a datagram socket, as descriptor 3); it sends to /dev/log, which
// its journal namespace makes that namespace's journald. A journald that
// stops reading stops it too: the requests' lines then wait in its socket
// until each request's own deadline, as they would wait for journald. Told
// to stop, it passes on what waits in its socket first.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kListenFd = 3;
constexpr char kJournalPath[] = "/dev/log";
constexpr char kPriority[] = "<30>";        // daemon.info, the program's
constexpr char kIdentity[] = "wickerferry"; // ... and its identity
// The program's longest line: its header and a URL of four times the
// request line; a longer datagram is not the program's.
constexpr std::size_t kLineBytes = 65536;
// The program's header, "<30>Dec 18 20:46:09 wickerferry: ", is shorter.
constexpr std::size_t kHeaderMax = 64;

char line[kLineBytes];
volatile std::sig_atomic_t stopping = 0;

void on_stop(int /*signal*/) {
    stopping = 1;
}

int connect_journal() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kJournalPath, sizeof kJournalPath);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Where "[PID]" goes in a line of the program's: the ": " after its
// identity, which follows "<30>" and a time stamp without ": " in it.
// Zero for any other line.
std::size_t identity_end(const char* text, std::size_t length) {
    constexpr std::size_t kPriorityLength = sizeof kPriority - 1;
    constexpr std::size_t kIdentityLength = sizeof kIdentity - 1;
    if (length < kPriorityLength || std::memcmp(text, kPriority, kPriorityLength) != 0) {
        return 0;
    }
    std::size_t limit = length < kHeaderMax ? length : kHeaderMax;
    for (std::size_t at = kPriorityLength; at + 1 < limit; ++at) {
        if (text[at] == ':' && text[at + 1] == ' ') {
            if (at < kPriorityLength + kIdentityLength) {
                return 0; // too short to hold the identity
            }
            std::size_t start = at - kIdentityLength;
            bool after_stamp = start == kPriorityLength || text[start - 1] == ' ';
            return after_stamp && std::memcmp(text + start, kIdentity, kIdentityLength) == 0 ? at
                                                                                             : 0;
        }
    }
    return 0;
}

enum class Received { Line, Refused, Empty, Failed };

// Receives one datagram and the sender's process ID: Line, or Refused for
// one cut short or without credentials; Empty when nothing waits and
// `wait` is false (or a signal came); Failed when the socket fails for
// good. The control buffer holds the credentials alone, which come first:
// descriptors that a sender passes find no room, and the kernel closes
// them instead of handing them over.
Received receive(bool wait, std::size_t& length, pid_t& sender) {
    iovec part{.iov_base = line, .iov_len = sizeof line};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(kListenFd, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Received::Empty
                                                                         : Received::Failed;
    }
    length = static_cast<std::size_t>(got);
    sender = 0;
    const cmsghdr* item = CMSG_FIRSTHDR(&message);
    if (item != nullptr && item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS &&
        item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
        sender = credentials.pid;
    }
    return sender > 0 && (message.msg_flags & MSG_TRUNC) == 0 ? Received::Line : Received::Refused;
}

// Sends the line on with "[PID]" after its identity; false when the
// journal's socket refused it (journald was restarted).
bool pass_on(int journal, std::size_t length, std::size_t split, pid_t sender) {
    char pid[24];
    int pid_length = std::snprintf(pid, sizeof pid, "[%d]", static_cast<int>(sender));
    iovec parts[] = {
        {.iov_base = line, .iov_len = split},
        {.iov_base = pid, .iov_len = pid_length > 0 ? static_cast<std::size_t>(pid_length) : 0},
        {.iov_base = line + split, .iov_len = length - split},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    ssize_t sent = 0;
    do {
        sent = sendmsg(journal, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

// The lines dropped for one reason, and when that was last said.
struct Dropped {
    const char* why;
    unsigned long long count = 0;
    std::time_t reported = 0;
};

// Says how many lines were dropped, at most once a second for each reason,
// so that a sender that floods the socket with them cannot flood the
// journal; `at_end`, whatever the time, so that none goes unsaid.
void report_dropped(Dropped& dropped, bool at_end = false) {
    std::time_t now = std::time(nullptr);
    if (dropped.count == 0 || (now == dropped.reported && !at_end)) {
        return;
    }
    (void)std::fprintf(stderr, "log-sink: dropped %llu line(s): %s\n", dropped.count, dropped.why);
    dropped.count = 0;
    dropped.reported = now;
}

} // namespace

int main() {
    const char* listen_fds = std::getenv("LISTEN_FDS");
    if (listen_fds == nullptr || std::strcmp(listen_fds, "1") != 0) {
        (void)std::fputs("log-sink: started without its socket (LISTEN_FDS=1)\n", stderr);
        return 2;
    }
    // The socket unit asks for credentials too, for the lines that wait
    // before this process starts; here for a socket handed over without.
    int on = 1;
    (void)setsockopt(kListenFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // Its waits block: a socket handed over non-blocking would make the
    // loop spin.
    int flags = fcntl(kListenFd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        (void)fcntl(kListenFd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // A stop interrupts the wait; what waits then is passed on first.
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    (void)sigaction(SIGTERM, &stop, nullptr);
    (void)sigaction(SIGINT, &stop, nullptr);

    int journal = connect_journal();
    Dropped refused{.why = "not the program's"};
    Dropped lost{.why = "the journal refused them"};
    for (;;) {
        std::size_t length = 0;
        pid_t sender = 0;
        // Told to stop, it takes what waits without waiting; nothing left
        // ends it. (A wait that the signal cut short is not the end.)
        bool wait = stopping == 0;
        Received got = receive(wait, length, sender);
        if (got == Received::Failed || (got == Received::Empty && !wait)) {
            break;
        }
        std::size_t split = got == Received::Line ? identity_end(line, length) : 0;
        if (split == 0) {
            refused.count += got == Received::Empty ? 0 : 1;
            report_dropped(refused);
            continue;
        }
        if (journal < 0 || !pass_on(journal, length, split, sender)) {
            // One new connection and one more try: a journald that was
            // restarted listens afresh.
            if (journal >= 0) {
                close(journal);
            }
            journal = connect_journal();
            if (journal < 0 || !pass_on(journal, length, split, sender)) {
                ++lost.count;
                report_dropped(lost);
            }
        }
    }
    report_dropped(refused, true);
    report_dropped(lost, true);
    return stopping != 0 ? 0 : 1;
}
