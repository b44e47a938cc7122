// Carries one HTTP exchange between the client and the origin: the request
// line rewritten to the path, both header blocks passed through (less the
// client's Proxy-Authorization, plus "Connection: close" for the client), and
// the bodies framed as HTTP frames them, moved block by block as they arrive.
#pragma once

#include "front/request.h"
#include "io/stream.h"
#include "origin/connect.h"
#include "relay/framing.h"

#include <cstddef>

struct HeaderBlockResult {
    HeaderFacts facts;
    char terminator[3] = {}; // the terminator line as read; empty when the stream ended first
    std::size_t terminator_length = 0;
    bool line_open = false; // the stream ended inside a line
};

/// Copies one header block from `source` to `destination` piece by piece,
/// up to its terminator line, which it does not write. Stops early once the
/// destination has failed.
HeaderBlockResult relay_header_block(InStream& source, OutStream& destination, HeaderSide side);

/// A body being copied; a copy that stops to let the origin answer goes on
/// where it stopped.
struct BodyCopy {
    BodyFraming framing;
    long long left = 0; // Length: bytes still to come
    ChunkedScan chunks;
    long long copied = 0; // for the watchdog's stride
};

BodyCopy start_body(BodyFraming framing);

enum class CopyStop { Done, SourceEnded, DestinationFailed, Interrupted };

/// Copies the body from `source` to `destination`, each block written as
/// soon as it arrives, re-arming the watchdog every kWatchdogStrideBytes.
CopyStop copy_body(BodyCopy& copy, InStream& source, OutStream& destination);

/// The same, but stops with Interrupted as soon as `watch` has something to
/// read: the origin answering before the request body is through.
CopyStop copy_body_until_answer(BodyCopy& copy, InStream& source, OutStream& destination,
                                InStream& watch);

/// Forwards the request to the origin and relays its response to the client.
void relay_http_exchange(const ProxyRequest& request, const OriginLink& link);
