// Carries one HTTP exchange between the client and the origin: the request
// line rewritten to the path, both header blocks read whole and rewritten by
// the intermediary rules (relay/head.h), and the bodies framed as HTTP frames
// them, moved block by block as they arrive.
#pragma once

#include "front/request.h"
#include "io/stream.h"

enum class ExchangeEnd {
    Done,     // the exchange ran to its end, or a peer went away early
    NoAnswer, // the origin's stream ended before a byte of its (next) answer
    Cut,      // the origin's stream failed or ended inside the response body
};

/// Forwards the request to the origin and relays its response to the client.
ExchangeEnd relay_http_exchange(const ProxyRequest& request, Peer& client, Peer& origin);
