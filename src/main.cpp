// wickerferry serves one client request per process. A super-server accepts
// the connection and starts the program with it on standard input and
// output; the program reads the request line, connects to the origin that
// it names, relays the exchange (or tunnels bytes for CONNECT) and exits.
// Every failure before the relay ends the process inside reply_error.

#include "front/reply.h"
#include "front/request.h"
#include "front/watchdog.h"
#include "origin/connect.h"
#include "relay/exchange.h"
#include "relay/tunnel.h"

#include <unistd.h>

namespace {

ProxyRequest request;
Peer client;
Peer origin;

} // namespace

int main() {
    open_peer(client, 0, 1);
    reply_to(client);
    start_watchdog(); // a client that never finishes its request line is timed out too
    read_request_line(client.in, request);
    parse_target(request);
    arm_watchdog(); // resolution and connection get a full countdown
    connect_origin(request.host, request.port, origin);
    if (request.mode == RelayMode::Tunnel) {
        run_tunnel(client, origin);
    } else {
        switch (relay_http_exchange(request, client, origin)) {
        case ExchangeEnd::Done:
            break;
        case ExchangeEnd::NoAnswer:
            reply_error(kReplyNoResponse); // a reset after an interim answer
        case ExchangeEnd::Cut:
            reset_client(); // a clean end would pass a cut body for a whole one
        }
    }
    close(origin.in.fd);
    return 0;
}
