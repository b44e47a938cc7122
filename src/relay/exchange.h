// Carries one HTTP exchange between the client and the origin: the request
// line rewritten to the path, both header blocks passed through (less the
// client's Proxy-Authorization, plus "Connection: close" for the client), and
// the bodies framed as HTTP frames them, moved block by block as they arrive.
#pragma once

#include "front/request.h"
#include "io/stream.h"

/// Forwards the request to the origin and relays its response to the client.
/// Ends the process with the 502 reply when the origin closes without a
/// byte of an answer.
void relay_http_exchange(const ProxyRequest& request, Peer& client, Peer& origin);
