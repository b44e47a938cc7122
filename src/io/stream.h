// Peers and their buffered streams: the program's only way to read and
// write. A peer is one end of the exchange (the client on descriptors 0 and
// 1, or the origin's socket): an input stream and an output stream, each a
// fixed array plus indices, and the kind of each descriptor, decided once
// when the peer is made. One set of calls serves sockets and other
// descriptors (a pipe or a file in a run by hand) alike. Nothing here blocks
// inside a system call: every wait is a wait_until with a deadline, no write
// ever raises SIGPIPE, and urgent (out-of-band) bytes stay in the stream.
#pragma once

#include "io/wait.h"

#include <cstddef>

inline constexpr std::size_t kStreamBytes = 65536;

enum class FdKind : unsigned char { Socket, Other };

struct InStream {
    int fd = -1;
    FdKind kind = FdKind::Other;
    std::size_t head = 0; // unread bytes are bytes[head, tail)
    std::size_t tail = 0;
    bool ended = false;  // end of stream or a read error: nothing more comes
    bool failed = false; // ... and it was an error
    char bytes[kStreamBytes] = {};
};

struct OutStream {
    int fd = -1;
    FdKind kind = FdKind::Other;
    std::size_t length = 0;           // bytes[0, length) wait to be written
    bool failed = false;              // a write failed: the peer has gone, later writes are dropped
    unsigned long long delivered = 0; // bytes the peer has been given, ever
    char bytes[kStreamBytes] = {};
};

struct Peer {
    InStream in;
    OutStream out;
};

/// Makes a peer of `in_fd` and `out_fd` (one socket, or two descriptors of
/// any kind): tells sockets from the rest and keeps urgent bytes inline.
void open_peer(Peer& peer, int in_fd, int out_fd);

/// The result of every call of this layer.
enum class IoResult {
    Done,        // the bytes moved (a read: some bytes arrived)
    Ended,       // the source is at its end
    Failed,      // the peer has gone, or the call failed
    TimedOut,    // the deadline came first
    Interrupted, // the watched descriptor became readable first
};

/// Reads what `fd` has, waiting until `deadline` for something to arrive.
/// `count` is the number of bytes read.
IoResult read_some(int fd, FdKind kind, char* buffer, std::size_t size, long long deadline,
                   std::size_t& count);

/// Writes all of `data`, continuing after short writes, waiting until
/// `deadline` whenever the peer takes no more. `written` counts what went
/// out, also when the call fails or stops early. When `watch` is not -1,
/// each wait also watches it for reading and stops with Interrupted once it
/// is readable. Every byte written counts for the watchdog's stride.
IoResult write_all(int fd, FdKind kind, const char* data, std::size_t size, long long deadline,
                   std::size_t& written, int watch = -1);

/// Ends the stream towards the peer: a socket's sending side is shut, any
/// other descriptor closed.
void shut_write(OutStream& out);

/// Holds SIGPIPE back for the rest of the process, before the first write
/// that could raise it (a pipe, or a splice into a socket): its disposition,
/// the super-server's, never comes into play.
void hold_pipe_signal();

/// Number of unread bytes buffered in `in`.
inline std::size_t buffered(const InStream& in) {
    return in.tail - in.head;
}

/// Makes sure some unread bytes are buffered, reading until `deadline` when
/// none are. Returns how many are buffered; 0 once the stream has ended or
/// the deadline came (then `ended` is still false).
std::size_t fill(InStream& in, long long deadline = kNoDeadline);

/// Drops `count` buffered bytes, which the caller has used.
inline void consume(InStream& in, std::size_t count) {
    in.head += count;
}

/// Returns the next byte without taking it, or -1 at the end of the stream.
int peek_byte(InStream& in);

/// Reads one line as fgets does: the bytes up to and including the first line
/// feed, at most `size` - 1 of them, then a NUL. Returns the number of bytes
/// stored (a line may hold NUL bytes); 0 at the end of the stream.
std::size_t read_line(InStream& in, char* line, std::size_t size);

/// Appends to the stream, writing out whatever no longer fits. Returns false
/// once the peer has gone.
bool put(OutStream& out, const char* data, std::size_t size);
bool put_text(OutStream& out, const char* text);

/// Writes out everything buffered. Returns false once the peer has gone.
bool flush(OutStream& out);

/// Writes what `out` holds, then `data`, at once, until `deadline`; with
/// `watch`, stops as write_all does. `written` counts the bytes of `data`
/// that went out.
IoResult send_now(OutStream& out, const char* data, std::size_t size, long long deadline,
                  std::size_t& written, int watch = -1);
