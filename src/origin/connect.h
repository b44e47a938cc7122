// Resolves the origin named by the request, connects to the first of its
// addresses that answers and makes the origin's peer of the socket.
#pragma once

#include "io/stream.h"

#include <cstddef>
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

/// Writes the entries to try to `out`, in order: the IPv4 ones as the list
/// has them, then the IPv6 ones; other families are passed over. Returns how
/// many, at most `max`.
std::size_t order_addresses(const addrinfo* list, const addrinfo** out, std::size_t max);

/// True when `target` is the proxy itself: an address of this machine on
/// the port that the client's connection `client_fd` arrived at, or on the
/// port it was sent to before a packet filter rewrote it (the original
/// destination). Any address of the machine counts, since a listener on
/// every address is reached through each of them.
bool is_proxy_itself(int client_fd, const AddrSlot& target);

/// Connects to `host` on `port` and opens `origin` on the socket, or ends the
/// process with the 404, 408, 500, 503 or 508 reply. Tries the addresses in
/// turn, each kAttemptDelayMs after the last, while the earlier ones may
/// still answer; the first to connect wins. Resolving and connecting end by
/// `deadline`.
void connect_origin(const char* host, std::uint16_t port, Peer& origin, long long deadline);
