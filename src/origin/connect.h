// Resolves the origin named by the request, connects to one of its
// addresses and opens the two streams that the relays use on the socket.
#pragma once

#include "io/stream.h"

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>

struct OriginLink {
    int socket_fd;
    InStream* read_stream;
    OutStream* write_stream;
};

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

/// Connects to `host` on `port`, or ends the process with the 404, 500 or 503
/// reply. Runs under the watchdog.
OriginLink connect_origin(const char* host, std::uint16_t port);
