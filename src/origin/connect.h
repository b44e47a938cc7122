// Resolves the origin named by the request, connects to one of its
// addresses and makes the origin's peer of the socket.
#pragma once

#include "io/stream.h"

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>

/// Room for one socket address: an IPv6 one is the largest the proxy uses.
union AddrSlot {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};
static_assert(sizeof(AddrSlot) == 28);

/// Returns the entry to connect to: the first IPv4 one, else the first IPv6
/// one, else nullptr. Later entries are never tried.
const addrinfo* choose_address(const addrinfo* list);

/// Connects to `host` on `port` and opens `origin` on the socket, or ends the
/// process with the 404, 500 or 503 reply. Runs under the watchdog.
void connect_origin(const char* host, std::uint16_t port, Peer& origin);
