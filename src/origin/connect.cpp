#include "origin/connect.h"

#include "front/reply.h"
#include "front/watchdog.h"
#include "io/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A dotted quad, or an IPv6 address without a zone, is the address itself:
// no lookup, none of the C library's allocation, and no alarm. Anything else
// numeric (a zone, "127.1") is left to getaddrinfo, which reads it as before.
bool literal_address(const char* host, std::uint16_t port, AddrSlot& slot, socklen_t& length) {
    if (inet_pton(AF_INET, host, &slot.v4.sin_addr) == 1) {
        slot.v4.sin_family = AF_INET;
        slot.v4.sin_port = htons(port);
        length = sizeof slot.v4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &slot.v6.sin6_addr) == 1) {
        slot.v6.sin6_family = AF_INET6;
        slot.v6.sin6_port = htons(port);
        length = sizeof slot.v6;
        return true;
    }
    return false;
}

// Other numeric forms need no name service either: they resolve at once,
// and no alarm has to guard the call. Only a name is looked up under the
// alarm.
int resolve(const char* host, const char* service, addrinfo*& list) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    int failure = getaddrinfo(host, service, &hints, &list);
    if (failure != EAI_NONAME) {
        return failure;
    }
    hints.ai_flags = 0;
    ResolverAlarm alarm;
    return getaddrinfo(host, service, &hints, &list);
}

struct Addresses {
    AddrSlot slots[kAddressesMax];
    socklen_t lengths[kAddressesMax];
    std::size_t count = 0;
};

Addresses origin_addresses;

// Resolves `host` into `addresses`, or ends the process with the 404 reply.
void resolve_addresses(const char* host, std::uint16_t port, Addresses& addresses) {
    char service[10];
    (void)std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo* list = nullptr;
    int failure = resolve(host, service, list);
    if (failure != 0 || list == nullptr) {
        reply_error(kReplyUnknownHost);
    }
    const addrinfo* chosen[kAddressesMax];
    std::size_t count = order_addresses(list, chosen, kAddressesMax);
    for (std::size_t i = 0; i < count; ++i) {
        if (chosen[i]->ai_addrlen > sizeof(AddrSlot)) {
            continue; // never for the two families taken
        }
        addresses.lengths[addresses.count] = chosen[i]->ai_addrlen;
        std::memcpy(&addresses.slots[addresses.count], chosen[i]->ai_addr, chosen[i]->ai_addrlen);
        ++addresses.count;
    }
    freeaddrinfo(list);
    if (addresses.count == 0) {
        reply_error(kReplyUnknownHost);
    }
}

// Starts a non-blocking connection to one address, so that the attempt is
// a wait that the watchdog can end. Returns the socket, or -1 when the
// attempt failed at once.
int start_attempt(const AddrSlot& slot, socklen_t length, bool& connected) {
    int fd = socket(slot.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        reply_error(kReplyNoSocket);
    }
    connected = connect(fd, &slot.any, length) == 0;
    if (!connected && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool attempt_succeeded(int fd) {
    int error = 0;
    socklen_t error_length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
}

// Keeps the attempts at [0, count) whose sockets are still pending and
// returns how many; a socket that connected is returned in `winner`.
nfds_t settle_attempts(pollfd* attempts, nfds_t count, int& winner) {
    nfds_t kept = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (attempts[i].revents == 0) {
            attempts[kept++] = attempts[i];
        } else if (winner < 0 && attempt_succeeded(attempts[i].fd)) {
            winner = attempts[i].fd;
        } else {
            close(attempts[i].fd);
        }
    }
    return kept;
}

// Connects to the first address that answers; -1 when none does.
int connect_any(const Addresses& addresses) {
    pollfd attempts[kAddressesMax];
    nfds_t pending = 0;
    std::size_t next = 0;
    int winner = -1;
    while (winner < 0 && (pending > 0 || next < addresses.count)) {
        if (next < addresses.count) {
            bool connected = false;
            int fd = start_attempt(addresses.slots[next], addresses.lengths[next], connected);
            ++next;
            if (connected) {
                winner = fd;
                break;
            }
            if (fd < 0) {
                continue; // refused at once: the next one now
            }
            attempts[pending++] = {.fd = fd, .events = POLLOUT, .revents = 0};
        }
        long long deadline =
            next < addresses.count ? monotonic_ms() + kAttemptDelayMs : kNoDeadline;
        wait_until(attempts, pending, deadline); // the watchdog bounds it
        pending = settle_attempts(attempts, pending, winner);
    }
    for (nfds_t i = 0; i < pending; ++i) {
        close(attempts[i].fd);
    }
    return winner;
}

} // namespace

std::size_t order_addresses(const addrinfo* list, const addrinfo** out, std::size_t max) {
    std::size_t count = 0;
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* entry = list; entry != nullptr && count < max;
             entry = entry->ai_next) {
            if (entry->ai_family == family) {
                out[count++] = entry;
            }
        }
    }
    return count;
}

void connect_origin(const char* host, std::uint16_t port, Peer& origin) {
    Addresses& addresses = origin_addresses;
    if (literal_address(host, port, addresses.slots[0], addresses.lengths[0])) {
        addresses.count = 1;
    } else {
        resolve_addresses(host, port, addresses);
    }
    int fd = connect_any(addresses);
    if (fd < 0) {
        reply_error(kReplyRefused);
    }
    open_peer(origin, fd, fd);
}
