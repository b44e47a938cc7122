#include "relay/intermediary.h"

#include "constants.h"
#include "front/reply.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

char host_value[kLineMax + 8];
char date_value[30];
char echo[kHeadOutBytes];

constexpr const char kAllow[] = "GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE";

// Writes the answer's head and its body, and finishes as a whole exchange
// does.
void send_answer(Peer& client, const char* type, const char* line, const char* body,
                 std::size_t length) {
    format_http_date(std::time(nullptr), date_value);
    char head[256];
    int size = std::snprintf(head, sizeof head,
                             "HTTP/1.1 200 OK\r\nDate: %s\r\n%s\r\nContent-Length: %zu\r\n"
                             "Connection: close\r\n\r\n",
                             date_value, type, std::strlen(line) + length);
    long long deadline = monotonic_ms() + kIdleMs;
    IoResult sent = send_pieces(
        client.out, {{head, static_cast<std::size_t>(size)}, text_piece(line), {body, length}},
        deadline);
    if (sent == IoResult::TimedOut) {
        reset_client(); // a client that does not take its answer gets no other
    }
    if (sent == IoResult::Done && buffered(client.in) > 0) {
        linger_for_client();
    }
}

} // namespace

const char* forwarded_protocol(const ProxyRequest& request) {
    return request.version_1_0 ? "HTTP/1.0" : "HTTP/1.1";
}

void format_host(const ProxyRequest& request, char* out) {
    bool literal = std::strchr(request.host, ':') != nullptr;
    const char* open = literal ? "[" : "";
    const char* close = literal ? "]" : "";
    if (request.port == kDefaultHttpPort) {
        (void)std::snprintf(out, kLineMax + 8, "%s%s%s", open, request.host, close);
    } else {
        (void)std::snprintf(out, kLineMax + 8, "%s%s%s:%u", open, request.host, close,
                            static_cast<unsigned>(request.port));
    }
}

HeadRules request_head_rules(const ProxyRequest& request) {
    format_host(request, host_value);
    HeadRules rules;
    rules.side = HeaderSide::Request;
    rules.host = host_value;
    rules.received = request.protocol + 5; // "HTTP/" is checked, its digits follow
    rules.max_forwards =
        std::strcmp(request.method, "TRACE") == 0 || std::strcmp(request.method, "OPTIONS") == 0;
    return rules;
}

HeadRules response_head_rules(const ProxyRequest& request) {
    format_http_date(std::time(nullptr), date_value);
    HeadRules rules;
    rules.side = HeaderSide::Response;
    rules.client_1_0 = request.version_1_0;
    rules.date = date_value;
    return rules;
}

HeadRules trailer_rules() {
    HeadRules rules;
    rules.side = HeaderSide::Trailer;
    return rules;
}

void answer_max_forwards(Peer& client, const ProxyRequest& request, const char* block,
                         std::size_t length) {
    if (std::strcmp(request.method, "OPTIONS") == 0) {
        char allow[sizeof kAllow + 16];
        (void)std::snprintf(allow, sizeof allow, "Allow: %s", kAllow);
        send_answer(client, allow, "", "", 0);
        return;
    }
    std::size_t echoed = echo_head(block, length, echo, sizeof echo);
    if (echoed > sizeof echo) {
        reply_error(kReplyHeaderTooLong);
    }
    static char line[3 * kLineMax + 4];
    (void)std::snprintf(line, sizeof line, "%s %s %s\r\n", request.method, request.url,
                        request.protocol);
    send_answer(client, "Content-Type: message/http", line, echo, echoed);
}
