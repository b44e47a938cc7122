// Moves bytes from one socket to another through a pipe, inside the kernel
// (splice): a tunnel or a large body never passes through the process's own
// buffers. Splicing is for two sockets only; where it is refused, or where a
// socket's urgent byte stops it, the caller copies through its buffers.
#pragma once

#include "io/stream.h"

#include <cstddef>

/// A pipe that carries one way at a time (a tunnel has one per direction);
/// `held` bytes wait in it to be written out.
struct SplicePipe {
    int read_end = -1;
    int write_end = -1;
    std::size_t held = 0;
    bool unsupported = false; // the system refused: copy instead
    int from = -1;            // the last source and destination, made non-blocking
    int to = -1;
};

/// Moves at most `limit` bytes that `from` holds now into the pipe, which
/// must be empty; never waits. Done with `count` bytes; Ended; Failed (see
/// `unsupported`); TimedOut when nothing can be taken now, which is also
/// what a socket stopped at an urgent byte says.
IoResult splice_in(SplicePipe& pipe, int from, std::size_t limit, std::size_t& count);

/// Writes what the pipe holds to `to`, waiting until `deadline` whenever it
/// takes no more (kNoWait: not at all). `written` counts what went out.
IoResult splice_out(SplicePipe& pipe, int to, long long deadline, std::size_t& written);

/// Drops what the pipe holds, which nothing will write: its ends are
/// closed, and the next splice_in opens another.
void drop_held(SplicePipe& pipe);
