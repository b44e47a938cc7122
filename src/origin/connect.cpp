#include "origin/connect.h"

#include "front/reply.h"
#include "io/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST of the kernel's netfilter headers,
// which the C library's headers do not carry.
constexpr int kOriginalDestination = 80;

extern "C" void on_resolver_alarm(int /*signal_number*/) {
    send_prepared_reply();
}

// The resolver waits in calls of its own, which no deadline of ours reaches:
// while one of these lives, SIGALRM ends the process at the deadline with
// the 408 reply, built before and only written by the handler.
struct ResolverAlarm {
    explicit ResolverAlarm(long long deadline) {
        prepare_reply(kReplyTimeout);
        struct sigaction action {};
        action.sa_handler = on_resolver_alarm;
        sigfillset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        long long left_ms = deadline - monotonic_ms();
        alarm(left_ms <= 1000 ? 1U : static_cast<unsigned>((left_ms + 999) / 1000));
    }
    ~ResolverAlarm() { alarm(0); }
    ResolverAlarm(const ResolverAlarm&) = delete;
    ResolverAlarm& operator=(const ResolverAlarm&) = delete;
};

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
int resolve(const char* host, const char* service, long long deadline, addrinfo*& list) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    int failure = getaddrinfo(host, service, &hints, &list);
    if (failure != EAI_NONAME) {
        return failure;
    }
    hints.ai_flags = 0;
    ResolverAlarm alarm(deadline);
    return getaddrinfo(host, service, &hints, &list);
}

struct Addresses {
    AddrSlot slots[kAddressesMax];
    socklen_t lengths[kAddressesMax];
    std::size_t count = 0;
};

Addresses origin_addresses;

// Resolves `host` into `addresses`, by `deadline`, or ends the process with
// the 404 reply (or the 408).
void resolve_addresses(const char* host, std::uint16_t port, long long deadline,
                       Addresses& addresses) {
    char service[10];
    (void)std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo* list = nullptr;
    int failure = resolve(host, service, deadline, list);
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

std::uint16_t port_of(const AddrSlot& slot) {
    return slot.any.sa_family == AF_INET6 ? slot.v6.sin6_port : slot.v4.sin_port;
}

// An address of this machine is one that a socket can be bound to.
bool is_local_address(const AddrSlot& target) {
    AddrSlot local = target;
    socklen_t length = sizeof local.v4;
    if (target.any.sa_family == AF_INET6) {
        local.v6.sin6_port = 0;
        length = sizeof local.v6;
    } else {
        local.v4.sin_port = 0;
    }
    int fd = socket(target.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return false;
    }
    bool bound = bind(fd, &local.any, length) == 0;
    close(fd);
    return bound;
}

// Starts a non-blocking connection to one address, so that the attempt is
// a wait that ends by the deadline. Returns the socket, or -1 when the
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

// Connects to the first address that answers; -1 when none does. Ends the
// process with the 408 when `deadline` comes first.
int connect_any(const Addresses& addresses, long long deadline) {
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
        long long next_attempt = monotonic_ms() + kAttemptDelayMs;
        bool last = next >= addresses.count || next_attempt >= deadline;
        if (wait_until(attempts, pending, last ? deadline : next_attempt) == IoResult::TimedOut &&
            last) {
            reply_error(kReplyTimeout);
        }
        pending = settle_attempts(attempts, pending, winner);
    }
    for (nfds_t i = 0; i < pending; ++i) {
        close(attempts[i].fd);
    }
    return winner;
}

} // namespace

bool is_proxy_itself(int client_fd, const AddrSlot& target) {
    AddrSlot arrived{};
    socklen_t length = sizeof arrived;
    if (getsockname(client_fd, &arrived.any, &length) != 0 ||
        (arrived.any.sa_family != AF_INET && arrived.any.sa_family != AF_INET6)) {
        return false; // not a network connection: run by hand
    }
    bool same_port = port_of(arrived) == port_of(target);
    AddrSlot sent_to{};
    length = sizeof sent_to;
    if (!same_port && getsockopt(client_fd, arrived.any.sa_family == AF_INET6 ? SOL_IPV6 : SOL_IP,
                                 kOriginalDestination, &sent_to, &length) == 0) {
        same_port = port_of(sent_to) == port_of(target);
    }
    return same_port && is_local_address(target);
}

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

void connect_origin(const char* host, std::uint16_t port, Peer& origin, long long deadline) {
    Addresses& addresses = origin_addresses;
    if (literal_address(host, port, addresses.slots[0], addresses.lengths[0])) {
        addresses.count = 1;
    } else {
        resolve_addresses(host, port, deadline, addresses);
    }
    for (std::size_t i = 0; i < addresses.count; ++i) {
        if (is_proxy_itself(0, addresses.slots[i])) {
            reply_error(kReplyLoop);
        }
    }
    int fd = connect_any(addresses, deadline);
    if (fd < 0) {
        reply_error(kReplyRefused);
    }
    open_peer(origin, fd, fd);
}
