#include "origin/connect.h"

#include "front/reply.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// Resolves `host` into `slot`; returns the address's length, or ends the
// process with the 404 reply.
socklen_t resolve_address(const char* host, std::uint16_t port, long long deadline,
                          AddrSlot& slot) {
    char service[10];
    (void)std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo* list = nullptr;
    int failure = resolve(host, service, deadline, list);
    if (failure != 0 || list == nullptr) {
        reply_error(kReplyUnknownHost);
    }
    const addrinfo* chosen = choose_address(list);
    if (chosen == nullptr) {
        reply_error(kReplyUnknownHost);
    }
    if (chosen->ai_addrlen > sizeof slot) {
        dprintf(2, "%s - sockaddr too small (%lu < %lu)\n", host,
                static_cast<unsigned long>(sizeof slot),
                static_cast<unsigned long>(chosen->ai_addrlen));
        exit_failure();
    }
    socklen_t length = chosen->ai_addrlen;
    std::memcpy(&slot, chosen->ai_addr, length);
    freeaddrinfo(list);
    return length;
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

const addrinfo* choose_address(const addrinfo* list) {
    const addrinfo* first_v4 = nullptr;
    const addrinfo* first_v6 = nullptr;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && first_v4 == nullptr) {
            first_v4 = entry;
        } else if (entry->ai_family == AF_INET6 && first_v6 == nullptr) {
            first_v6 = entry;
        }
    }
    return first_v4 != nullptr ? first_v4 : first_v6;
}

void connect_origin(const char* host, std::uint16_t port, Peer& origin, long long deadline) {
    AddrSlot slot{};
    socklen_t length = 0;
    if (!literal_address(host, port, slot, length)) {
        length = resolve_address(host, port, deadline, slot);
    }
    if (is_proxy_itself(0, slot)) {
        reply_error(kReplyLoop);
    }

    // Non-blocking, so that the attempt is a wait that ends by the deadline.
    int fd = socket(slot.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        reply_error(kReplyNoSocket);
    }
    if (connect(fd, &slot.any, length) < 0) {
        if (errno != EINPROGRESS) {
            reply_error(kReplyRefused);
        }
        if (wait_until(fd, POLLOUT, deadline) == IoResult::TimedOut) {
            reply_error(kReplyTimeout);
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) < 0 || error != 0) {
            reply_error(kReplyRefused);
        }
    }
    open_peer(origin, fd, fd);
}
