// wickerferry serves one client request per process. A super-server accepts
// the connection and starts the program with it on standard input and
// output; the program reads the request line, connects to the origin that
// it names, relays the exchange (or tunnels bytes for CONNECT) and exits.
// Every failure before the relay ends the process inside reply_error.

#include "front/request.h"
#include "front/watchdog.h"
#include "origin/connect.h"
#include "relay/exchange.h"
#include "relay/tunnel.h"

#include <unistd.h>

namespace {

ProxyRequest request;

} // namespace

int main() {
    start_watchdog(); // a client that never finishes its request line is timed out too
    read_request_line(request);
    parse_target(request);
    arm_watchdog(); // resolution and connection get a full countdown
    OriginLink link = connect_origin(request.host, request.port);
    if (request.mode == RelayMode::Http) {
        relay_http_exchange(request, link);
    } else {
        run_tunnel(link);
    }
    close(link.socket_fd);
    return 0;
}
