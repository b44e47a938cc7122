// Buffered streams over a descriptor: the proxy's only way to read and write.
// A stream is a fixed array plus indices; nothing is allocated. Reads and
// writes never block inside a system call: they wait in wait_ready, where the
// watchdog can end a stalled exchange, and writes never raise SIGPIPE.
#pragma once

#include <cstddef>

inline constexpr std::size_t kStreamBytes = 65536;

struct InStream {
    int fd = -1;
    std::size_t head = 0; // unread bytes are bytes[head, tail)
    std::size_t tail = 0;
    bool ended = false; // end of stream or a read error: nothing more comes
    char bytes[kStreamBytes] = {};
};

struct OutStream {
    int fd = -1;
    std::size_t length = 0; // bytes[sent, length) wait to be written
    std::size_t sent = 0;   // bytes[0, sent) went out during a flush still under way
    bool failed = false;    // a write failed: the peer has gone, later writes are dropped
    char bytes[kStreamBytes] = {};
};

/// The client connection, as the super-server hands it over on descriptors 0 and 1.
extern InStream stdin_stream;
extern OutStream stdout_stream;

/// Reads what the descriptor has, waiting up to `timeout_ms` (-1: for as long
/// as the watchdog allows) for something to arrive. Returns the count; 0 at the
/// end of the stream or on an error; -1 when the wait timed out.
long read_some(int fd, char* buffer, std::size_t size, int timeout_ms = -1);

enum class WriteResult { Written, Gone, TimedOut };

/// Writes all of `data`, continuing after short writes. `timeout_ms` bounds
/// each wait for the peer to take more (-1: the watchdog bounds it). When
/// `progress` is given, every byte written is counted there before the next
/// wait, so that whoever a wait hands over to knows what went out.
WriteResult write_all(int fd, const char* data, std::size_t size, int timeout_ms = -1,
                      std::size_t* progress = nullptr);

/// Number of unread bytes buffered in `in`.
inline std::size_t buffered(const InStream& in) {
    return in.tail - in.head;
}

/// Makes sure some unread bytes are buffered, reading when none are. Returns
/// how many are buffered; 0 once the stream has ended.
std::size_t fill(InStream& in);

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
