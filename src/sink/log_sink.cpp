// The production deployment's /dev/log: a long-lived process per instance
// that takes each request's syslog line and hands it on to the journal.
//
// journald reads a dozen /proc files of every new process that logs to it,
// and every request is a new process: that reading cost more than the rest
// of the line's work together. Passed on by this one process, whose
// details journald keeps, a line costs it only the write. The line goes on
// as it came, with the sender's process ID put after the identifier
// ("wickerferry[PID]: proxying URL"), as syslog(3) writes it with LOG_PID:
// the journal keeps that ID as SYSLOG_PID, and its own _PID is this
// process's.
//
// systemd starts it on the first line (wickerferry-proxy-log@.socket hands
// over a datagram socket with the sender's credentials on each datagram,
// as descriptor 3); it sends to /dev/log, which its journal namespace
// makes that namespace's journald. A journald that stops reading stops it
// too: the requests' lines then wait in its socket until each request's
// own deadline, as they would wait for journald.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kListenFd = 3;
constexpr char kJournalPath[] = "/dev/log";
// A request's line holds its URL, at most four times the request line.
constexpr std::size_t kLineBytes = 65536;
// "<30>Dec 18 20:46:09 wickerferry: ": the identifier ends at the first
// ": " within this many bytes, or the line goes on unchanged.
constexpr std::size_t kHeadSearch = 96;

char line[kLineBytes];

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

// Where "[PID]" goes: the ": " that ends the identifier, or none.
std::size_t identifier_end(const char* text, std::size_t length) {
    std::size_t limit = length < kHeadSearch ? length : kHeadSearch;
    for (std::size_t at = 1; at + 1 < limit; ++at) {
        if (text[at] == ':' && text[at + 1] == ' ') {
            return text[at - 1] == ']' ? 0 : at; // already "IDENT[PID]: "
        }
    }
    return 0;
}

// Receives one line and the sender's process ID; false when the socket
// fails for good. The control buffer holds the credentials alone, which
// come first: descriptors that a sender passes find no room, and the
// kernel closes them instead of handing them over.
bool receive(std::size_t& length, pid_t& sender) {
    iovec part{.iov_base = line, .iov_len = sizeof line};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = recvmsg(kListenFd, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return false;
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
    return true;
}

// Sends the line on with "[PID]" after its identifier; false when the
// journal's socket refused it (journald was restarted).
bool pass_on(int journal, std::size_t length, pid_t sender) {
    std::size_t split = sender > 0 ? identifier_end(line, length) : 0;
    char pid[24] = "";
    int pid_length =
        split == 0 ? 0 : std::snprintf(pid, sizeof pid, "[%d]", static_cast<int>(sender));
    iovec parts[] = {
        {.iov_base = line, .iov_len = split == 0 ? length : split},
        {.iov_base = pid, .iov_len = pid_length > 0 ? static_cast<std::size_t>(pid_length) : 0},
        {.iov_base = line + split, .iov_len = split == 0 ? 0 : length - split},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    ssize_t sent = 0;
    do {
        sent = sendmsg(journal, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A line too large for the journal's socket is dropped, not retried.
    return sent >= 0 || errno == EMSGSIZE;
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
    int journal = connect_journal();
    std::size_t length = 0;
    pid_t sender = 0;
    while (receive(length, sender)) {
        if (journal >= 0 && pass_on(journal, length, sender)) {
            continue;
        }
        // One new connection and one more try: a journald that was
        // restarted listens afresh. A line it still refuses is lost.
        if (journal >= 0) {
            close(journal);
        }
        journal = connect_journal();
        if (journal >= 0) {
            (void)pass_on(journal, length, sender);
        }
    }
    std::perror("log-sink: receiving");
    return 1;
}
