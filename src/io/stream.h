// Peers and their buffered streams: the program's only way to read and
// write. A peer is one end of the exchange (the client on descriptors 0 and
// 1, or the origin's socket): an input stream and an output stream, each a
// fixed array plus indices, and the kind of each descriptor, decided once
// when the peer is made. One set of calls serves sockets and other
// descriptors (a pipe or a file in a run by hand) alike. Nothing here blocks
// inside a system call: every call that may wait takes the deadline its
// caller chose, and a read meets it even when its bytes are there at once,
// so that no loop over a peer's bytes outlives it. No write ever raises
// SIGPIPE, and urgent (out-of-band) bytes stay in the stream.
#pragma once

#include "constants.h"
#include "io/wait.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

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

/// Reads what `fd` has, waiting until `deadline` for something to arrive;
/// once the deadline has come, TimedOut even when bytes are there.
/// `count` is the number of bytes read.
IoResult read_some(int fd, FdKind kind, char* buffer, std::size_t size, long long deadline,
                   std::size_t& count);

/// Writes all of `data`, continuing after short writes, waiting until
/// `deadline` whenever the peer takes no more. A socket reports room only
/// once much of its buffer is free, so at the deadline a socket is tried
/// once more before the call times out: a slow reader's progress counts.
/// `written` counts what went out, also when the call fails or stops early.
/// When `watch` is not -1, each wait also watches it for reading and stops
/// with Interrupted once it is readable.
IoResult write_all(int fd, FdKind kind, const char* data, std::size_t size, long long deadline,
                   std::size_t& written, int watch = -1);

/// What a write to a socket does when the socket takes no more: waits until
/// `deadline` for room (or for `watch`, when not -1, to be readable). The
/// first time the deadline comes it answers Done once more, for the one
/// last try that write_all describes; after that, TimedOut.
IoResult wait_for_room(int fd, long long deadline, int watch, bool& tried_at_deadline);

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
/// none are: Done with bytes buffered, Ended or Failed once the stream has
/// ended (`ended` is set), TimedOut.
IoResult fill(InStream& in, long long deadline);

/// Drops `count` buffered bytes, which the caller has used.
inline void consume(InStream& in, std::size_t count) {
    in.head += count;
}

/// Reads one line as fgets does: the bytes up to and including the first line
/// feed, at most `size` - 1 of them, then a NUL; `stored` counts them (a
/// line may hold NUL bytes). Done when a line feed ended the line or the
/// buffer is full; otherwise what ended the read, with the bytes so far.
IoResult read_line(InStream& in, char* line, std::size_t size, long long deadline,
                   std::size_t& stored);

/// Appends to the stream, writing out whatever no longer fits, until
/// `deadline`. Failed once the peer has gone.
IoResult put(OutStream& out, const char* data, std::size_t size, long long deadline);

/// One piece of a message that goes out whole.
struct Piece {
    const char* data;
    std::size_t size;
};

inline Piece text_piece(const char* text) {
    return {text, std::strlen(text)};
}

/// Appends every piece, then writes out everything buffered, until
/// `deadline`: Done once all of it has gone, else what stopped it.
IoResult send_pieces(OutStream& out, std::initializer_list<Piece> pieces, long long deadline);

/// Writes out everything buffered, until `deadline`. Failed once the peer
/// has gone.
IoResult flush(OutStream& out, long long deadline);

/// Writes what `out` holds, then `data`, at once, until `deadline`; with
/// `watch`, stops as write_all does. `written` counts the bytes of `data`
/// that went out.
IoResult send_now(OutStream& out, const char* data, std::size_t size, long long deadline,
                  std::size_t& written, int watch = -1);
