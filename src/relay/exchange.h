// Carries one HTTP exchange between the client and the origin: the request
// line rewritten to the path, both header blocks read whole and rewritten by
// the intermediary rules (relay/head.h), and the bodies framed as HTTP frames
// them, moved block by block as they arrive. Every failure ends the process
// here: with a reply while the client has no byte of a response, else with a
// reset, so that a cut response never passes for a whole one.
#pragma once

#include "front/request.h"
#include "io/stream.h"

/// Reads the client's header block whole by `deadline`: kept as the rules
/// rewrite it, to be forwarded (Http), or dropped (Tunnel). A block that
/// the client's end cuts before its empty line, that the rules refuse or
/// that is late ends the process with the 400, 431 or 408 reply. True when
/// the proxy has answered the request itself (a TRACE or OPTIONS whose
/// Max-Forwards is 0): nothing is to be forwarded.
bool take_request_head(const ProxyRequest& request, Peer& client, long long deadline);

/// Forwards the request, whose head take_request_head has taken, to the
/// origin, and relays its response to the client.
void relay_http_exchange(const ProxyRequest& request, Peer& client, Peer& origin);
