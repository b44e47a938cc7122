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

/// True when `target` is the proxy itself: an address of this machine on
/// the port that the client's connection `client_fd` arrived at, or on the
/// port it was sent to before a packet filter rewrote it (the original
/// destination). Any address of the machine counts, since a listener on
/// every address is reached through each of them.
bool is_proxy_itself(int client_fd, const AddrSlot& target);

/// Connects to `host` on `port` and opens `origin` on the socket, or ends the
/// process with the 404, 408, 500, 503 or 508 reply. Resolving and
/// connecting end by `deadline`.
void connect_origin(const char* host, std::uint16_t port, Peer& origin, long long deadline);
