// The streams and waits of io/ on real descriptors. A SOCK_SEQPACKET pair
// hands each piece that the peer sent to one read, so a message cut at every
// offset reaches the line and block reads in exactly those two pieces.
#include "io/stream.h"
#include "io/wait.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kLineBuffer = 16; // a small line buffer, so that long lines come in pieces

// The pieces that read_line gives for `bytes` with a buffer of `size`.
std::vector<std::string> expected_lines(const std::string& bytes, std::size_t size) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t take = std::min(bytes.size() - at, size - 1);
        std::size_t newline = bytes.find('\n', at);
        if (newline != std::string::npos && newline < at + take) {
            take = newline - at + 1;
        }
        lines.push_back(bytes.substr(at, take));
        at += take;
    }
    return lines;
}

class SplitFeed : public testing::Test {
  protected:
    void TearDown() override {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Sends `bytes` cut at `cut` as two packets, then ends the stream.
    void feed(const std::string& bytes, std::size_t cut) {
        for (int& fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        if (cut > 0) {
            ASSERT_EQ(send(fds_[1], bytes.data(), cut, 0), static_cast<ssize_t>(cut));
        }
        if (cut < bytes.size()) {
            ASSERT_EQ(send(fds_[1], bytes.data() + cut, bytes.size() - cut, 0),
                      static_cast<ssize_t>(bytes.size() - cut));
        }
        shutdown(fds_[1], SHUT_WR);
        open_peer(peer_, fds_[0], fds_[0]);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> got;
        char line[kLineBuffer];
        for (std::size_t length;
             read_line(peer_.in, line, sizeof line, kNoDeadline, length), length > 0;) {
            EXPECT_EQ(line[length], '\0');
            got.emplace_back(line, length);
        }
        return got;
    }
    std::string blocks() {
        std::string got;
        while (fill(peer_.in, kNoDeadline) == IoResult::Done) {
            got.append(peer_.in.bytes + peer_.in.head, buffered(peer_.in));
            consume(peer_.in, buffered(peer_.in));
        }
        return got;
    }
    int fds_[2] = {-1, -1};
    static inline Peer peer_;
};

TEST_F(SplitFeed, LinesCutAtEveryOffset) {
    const std::string inputs[] = {
        std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n"),
        std::string("bare\nends\n\nlast without end"),
        std::string("a line longer than the buffer\r\nx\n"),
        std::string("nul\0inside\r\n\r\n", 14),
        std::string("\r\r\n\n"),
    };
    for (const std::string& input : inputs) {
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            feed(input, cut);
            EXPECT_EQ(lines(), expected_lines(input, kLineBuffer)) << input << " cut at " << cut;
            EXPECT_TRUE(peer_.in.ended);
            EXPECT_FALSE(peer_.in.failed);
        }
    }
}

// Header lines, then a body read block by block: the bytes read ahead with
// the last line are the first of the body, wherever the cut falls.
TEST_F(SplitFeed, BodyBehindLinesCutAtEveryOffset) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string input = head + "0123456789";
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        feed(input, cut);
        char line[64];
        std::string got_head;
        for (std::size_t length;
             read_line(peer_.in, line, sizeof line, kNoDeadline, length), length > 0;) {
            got_head.append(line, length);
            if (length <= 2 && line[length - 1] == '\n') {
                break;
            }
        }
        EXPECT_EQ(got_head, head) << "cut at " << cut;
        EXPECT_EQ(blocks(), "0123456789") << "cut at " << cut;
    }
}

// A TCP pair on loopback, for what only TCP has: urgent bytes.
void tcp_pair(int (&fds)[2]) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fds[0] = accept(listener, nullptr, nullptr);
    close(listener);
}

TEST_F(SplitFeed, UrgentByteStaysInTheStream) {
    tcp_pair(fds_);
    open_peer(peer_, fds_[0], fds_[0]);
    ASSERT_EQ(peer_.in.kind, FdKind::Socket);
    send(fds_[1], "hello", 5, 0);
    send(fds_[1], "!", 1, MSG_OOB);
    send(fds_[1], "world", 5, 0);
    shutdown(fds_[1], SHUT_WR);
    EXPECT_EQ(blocks(), "hello!world");
}

// Writes: a peer that takes nothing times the write out at its deadline
// with what went out counted; a watched descriptor interrupts the wait; a
// reader that has gone fails the write without a signal, pipe or socket.
TEST(WriteAll, StopsAtDeadlineOrWatchAndNeverRaisesSigpipe) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Peer peer;
    open_peer(peer, pair[0], pair[0]);
    static char big[1 << 22];
    std::size_t written = 0;
    long long start = monotonic_ms();
    EXPECT_EQ(write_all(peer.out.fd, peer.out.kind, big, sizeof big, start + 100, written),
              IoResult::TimedOut);
    EXPECT_GE(monotonic_ms() - start, 100);
    EXPECT_GT(written, 0U);
    EXPECT_LT(written, sizeof big);

    int watch[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, watch), 0);
    send(watch[1], "x", 1, 0);
    EXPECT_EQ(
        write_all(peer.out.fd, peer.out.kind, big, sizeof big, kNoDeadline, written, watch[0]),
        IoResult::Interrupted);

    close(pair[1]);
    EXPECT_EQ(write_all(peer.out.fd, peer.out.kind, big, 10, kNoDeadline, written),
              IoResult::Failed);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    close(pipe_ends[0]);
    EXPECT_EQ(write_all(pipe_ends[1], FdKind::Other, big, 10, kNoDeadline, written),
              IoResult::Failed);
    for (int fd : {pair[0], watch[0], watch[1], pipe_ends[1]}) {
        close(fd);
    }
}

// Bytes held in a stream go out with the data behind them, in one write;
// when the peer takes only part, what it did not take is neither lost nor
// sent twice: the held rest stays held, the data's rest stays the caller's.
TEST(SendNow, HeldBytesGoWithTheDataAndAPartialWriteKeepsTheOrder) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Peer peer;
    open_peer(peer, pair[0], pair[0]);
    std::string held(1000, '-');
    std::string data;
    for (int i = 0; i < 60000; ++i) {
        data += static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(put(peer.out, held.data(), held.size(), kNoDeadline), IoResult::Done);
    std::string got;
    std::size_t sent = 0;
    int partial = 0;
    for (int round = 0; round < 2000 && (sent < data.size() || peer.out.length > 0); ++round) {
        std::size_t written = 0;
        IoResult result =
            send_now(peer.out, data.data() + sent, data.size() - sent, monotonic_ms() + 5, written);
        partial += result == IoResult::TimedOut ? 1 : 0;
        sent += written;
        char buffer[2048];
        ssize_t count = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            got.append(buffer, static_cast<std::size_t>(count));
        }
    }
    EXPECT_GT(partial, 0) << "the peer took every write whole";
    shutdown(pair[0], SHUT_WR);
    char buffer[4096];
    for (ssize_t count; (count = recv(pair[1], buffer, sizeof buffer, 0)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(got, held + data);
    close(pair[0]);
    close(pair[1]);
}

// A read meets its deadline even when its bytes are there at once: a loop
// of reads over a peer that always has more ends by the deadline, as a
// loop of waits does.
TEST(ReadSome, MeetsItsDeadlineWhenBytesAreThere) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(send(pair[1], "xy", 2, 0), 2);
    char byte = 0;
    std::size_t count = 0;
    long long deadline = monotonic_ms() + 50;
    EXPECT_EQ(read_some(pair[0], FdKind::Socket, &byte, 1, deadline, count), IoResult::Done);
    usleep(60000);
    EXPECT_EQ(read_some(pair[0], FdKind::Socket, &byte, 1, deadline, count), IoResult::TimedOut);
    EXPECT_EQ(read_some(pair[0], FdKind::Socket, &byte, 1, kNoWait, count), IoResult::Done)
        << "kNoWait asks for what is there";
    close(pair[0]);
    close(pair[1]);
}

TEST(WaitUntil, EndsByItsDeadline) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    long long start = monotonic_ms();
    EXPECT_EQ(wait_until(pair[0], POLLIN, start + 50), IoResult::TimedOut);
    EXPECT_GE(monotonic_ms() - start, 50);
    EXPECT_EQ(wait_until(pair[0], POLLIN, kNoWait), IoResult::TimedOut);
    EXPECT_EQ(wait_until(pair[0], POLLOUT, kNoWait), IoResult::Done);
    close(pair[0]);
    close(pair[1]);
}

} // namespace
