// Carries one HTTP exchange between the client and the origin: the request
// line rewritten to the path, both header blocks read whole and rewritten by
// the intermediary rules (relay/head.h), and the bodies framed as HTTP frames
// them, moved block by block as they arrive.
#pragma once

#include "front/request.h"
#include "io/stream.h"
#include "origin/connect.h"
#include "relay/framing.h"
#include "relay/head.h"

#include <cstddef>

/// Reads one header block from `source` whole, up to and including its
/// terminator line (or to the end of the stream), and rewrites it by the
/// rules of relay/head.h into the exchange's block buffer. TooLong when the
/// block does not fit in kHeadBytes.
HeadRewrite take_header_block(InStream& source, HeaderSide side);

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
