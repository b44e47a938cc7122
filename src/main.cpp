// wickerferry serves one client request per process. A super-server accepts
// the connection and starts the program with it on standard input and
// output; the program reads the request's head, connects to the origin that
// it names, relays the exchange (or tunnels bytes for CONNECT) and exits.
// Every failure ends the process inside reply_error (or, once the client has
// a byte of a response, reset_client): the flow below never sees one.
//
// Time is held here, as deadlines handed to every step: the whole request
// head must arrive within kIdleSeconds of the start, and resolving and
// connecting get kIdleSeconds of their own; the relays then keep theirs.

#include "constants.h"
#include "front/reply.h"
#include "front/request.h"
#include "origin/connect.h"
#include "relay/exchange.h"
#include "relay/tunnel.h"

#include <csignal>
#include <unistd.h>

namespace {

ProxyRequest request;
Peer client;
Peer origin;

// The resolver's alarm must ring whatever signal mask the super-server left.
void unblock_alarm() {
    sigset_t alarm_signal;
    sigemptyset(&alarm_signal);
    sigaddset(&alarm_signal, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr);
}

} // namespace

int main() {
    long long head_deadline = monotonic_ms() + kIdleMs;
    unblock_alarm();
    open_peer(client, 0, 1);
    reply_to(client);
    read_request_line(client.in, request, head_deadline);
    parse_target(request, head_deadline);
    if (take_request_head(request, client, head_deadline)) {
        return 0;
    }
    connect_origin(request.host, request.port, origin, monotonic_ms() + kIdleMs);
    if (request.mode == RelayMode::Tunnel) {
        run_tunnel(client, origin);
    } else {
        relay_http_exchange(request, client, origin);
    }
    close(origin.in.fd);
    return 0;
}
