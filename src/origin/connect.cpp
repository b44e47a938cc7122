#include "origin/connect.h"

#include "front/reply.h"
#include "front/watchdog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Resolves `host` into `slot`; returns the address's length, or ends the
// process with the 404 reply.
socklen_t resolve_address(const char* host, std::uint16_t port, AddrSlot& slot) {
    char service[10];
    (void)std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
    addrinfo* list = nullptr;
    int failure = resolve(host, service, list);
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
        _exit(1);
    }
    socklen_t length = chosen->ai_addrlen;
    std::memcpy(&slot, chosen->ai_addr, length);
    freeaddrinfo(list);
    return length;
}

} // namespace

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

void connect_origin(const char* host, std::uint16_t port, Peer& origin) {
    AddrSlot slot{};
    socklen_t length = 0;
    if (!literal_address(host, port, slot, length)) {
        length = resolve_address(host, port, slot);
    }

    // Non-blocking, so that the attempt is a wait the watchdog can end.
    int fd = socket(slot.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        reply_error(kReplyNoSocket);
    }
    if (connect(fd, &slot.any, length) < 0) {
        if (errno != EINPROGRESS) {
            reply_error(kReplyRefused);
        }
        wait_until(fd, POLLOUT, kNoDeadline); // the watchdog bounds it
        int error = 0;
        socklen_t error_length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) < 0 || error != 0) {
            reply_error(kReplyRefused);
        }
    }
    open_peer(origin, fd, fd);
}
