// Moves bytes from one descriptor to another through a pipe, inside the
// kernel (splice): a tunnel or a large body never passes through the
// process's own buffers. Where a descriptor cannot be spliced (a file or a
// terminal in a run by hand), the caller copies through its buffers instead.
#pragma once

#include <cstddef>

/// The pipe between the two descriptors, of kSpliceBytes where the system
/// allows. It holds nothing between two calls of splice_some.
struct SplicePipe {
    int read_end = -1;
    int write_end = -1;
    bool unsupported = false; // a descriptor refused splicing: copy instead
};

inline constexpr std::size_t kSpliceBytes = std::size_t{1} << 20;

enum class SpliceResult {
    Moved,        // `moved` bytes went from `from` to `to`
    NothingThere, // `from` had nothing to read yet
    Ended,        // `from` is at the end of its stream
    ReadFailed,   // reading `from` failed
    WriteFailed,  // `to` has gone, or did not take the bytes in time
    Unsupported,  // nothing moved: these descriptors cannot be spliced
};

/// Moves at most `limit` of the bytes that `from` holds now to `to`, all of
/// them before returning. Each wait for `to` to take more is bounded by
/// `timeout_ms` (-1: by the watchdog). Opens the pipe on first use. A peer
/// that has gone never raises SIGPIPE.
SpliceResult splice_some(SplicePipe& pipe, int from, int to, std::size_t limit, int timeout_ms,
                         std::size_t& moved);
