// Fuzzes a whole HTTP exchange through relay_http_exchange, over socketpairs
// that stand for the client connection and the origin socket. The input is
// a flag byte (the method; whether the peers' bytes arrive in small pieces),
// two length bytes, then what the client sends
// after its request line and what the origin answers. Both peers have sent
// everything and closed their sending side before the relay starts, so each
// run is deterministic.
//
// The relay's real I/O (buffered streams, read-ahead, line pieces, blocks)
// is checked against a model built from the pure framing rules:
//   - the origin receives the rewritten request line, then the client's
//     header block as the rules rewrite it, then at most the body the
//     framing allows, byte for byte from what the client sent;
//   - the client receives the origin's blocks as the rules rewrite them, and
//     then exactly the body that the response framing gives, byte for byte;
// Inputs that end in a reply or a reset end the process, so they are left
// out: a refused or cut block, a broken chunked body or trailer section, an
// origin that ends before a byte of its (next) answer, a response body that
// its end cuts. No wait of the relay has a deadline but its own pace of the
// bodies: a hang is caught by libFuzzer's -timeout.

#include "constants.h"
#include "front/request.h"
#include "io/stream.h"
#include "origin/connect.h"
#include "relay/exchange.h"
#include "relay/framing.h"
#include "relay/head.h"
#include "relay/intermediary.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

[[noreturn]] void fail(const char* what, std::string_view client, std::string_view origin,
                       std::string_view got, std::string_view want) {
    auto dump = [](const char* name, std::string_view bytes) {
        std::fprintf(stderr, "%s (%zu bytes): ", name, bytes.size());
        for (std::size_t i = 0; i < bytes.size() && i < 300; ++i) {
            std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(bytes[i]));
        }
        std::fprintf(stderr, "\n");
    };
    std::fprintf(stderr, "property violated: %s\n", what);
    dump("client sent", client);
    dump("origin sent", origin);
    dump("received", got);
    dump("expected", want);
    std::abort();
}

struct ModelBlock {
    HeadRewrite head;
    std::string forwarded;    // what the destination receives
    std::size_t consumed = 0; // bytes of the source that the block took
    bool whole = false;       // it ended with its terminator line
};

// One header block as the relay reads and rewrites it.
ModelBlock model_block(std::string_view bytes, const HeadRules& rules) {
    HeadScan scan;
    ModelBlock block;
    block.consumed = scan_head(scan, bytes.data(), bytes.size());
    block.whole = scan.done;
    if (block.consumed > kHeadBytes) {
        block.head.verdict = HeadVerdict::TooLong;
        return block;
    }
    std::string text(bytes.substr(0, block.consumed));
    static char out[kHeadOutBytes];
    block.head = rewrite_head(rules, text.data(), text.size(), out, sizeof out);
    block.forwarded.assign(out, block.head.length);
    return block;
}

struct ModelBody {
    std::string forwarded; // what the destination receives of the body
    bool cut = false;      // short of its length, or its chunked framing or trailers broken or cut
};

// The body that `framing` takes from `rest`, as it is forwarded.
ModelBody model_body(BodyFraming framing, std::string_view rest) {
    ModelBody body;
    switch (framing.kind) {
    case BodyKind::None:
        break;
    case BodyKind::Length:
        body.cut = static_cast<unsigned long long>(framing.length) > rest.size();
        body.forwarded =
            rest.substr(0, body.cut ? rest.size() : static_cast<std::size_t>(framing.length));
        break;
    case BodyKind::Chunked: {
        ChunkedScan scan;
        std::size_t taken = scan_chunked(scan, rest.data(), rest.size());
        body.forwarded = rest.substr(0, taken);
        body.cut = scan.state != ChunkState::Trailers;
        if (!body.cut) {
            ModelBlock trailers = model_block(rest.substr(taken), trailer_rules());
            body.cut = trailers.head.verdict != HeadVerdict::Forward || !trailers.whole;
            body.forwarded += trailers.forwarded;
        }
        break;
    }
    case BodyKind::UntilEnd:
        body.forwarded = rest;
        break;
    }
    return body;
}

// The proxy's Date lines hold the second they were written: each becomes
// "Date: -" on both sides of a comparison.
std::string without_dates(std::string text) {
    for (std::size_t at = 0; (at = text.find("\r\nDate: ", at)) != std::string::npos;) {
        std::size_t value = at + 8;
        if (text.size() >= value + 31 && text.compare(value + 26, 5, "GMT\r\n") == 0) {
            text.replace(value, 29, "-");
        }
        at = value;
    }
    return text;
}

// Sends `bytes` in pieces of at most `piece` bytes, then ends the stream.
// On a SOCK_SEQPACKET pair every piece is one read for the relay.
bool send_everything(int fd, std::string_view bytes, std::size_t piece) {
    while (!bytes.empty()) {
        std::size_t size = bytes.size() < piece ? bytes.size() : piece;
        ssize_t sent = send(fd, bytes.data(), size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return shutdown(fd, SHUT_WR) == 0;
}

std::string receive_everything(int fd) {
    std::string bytes;
    static char buffer[1 << 20]; // larger than any one write of the relay
    for (;;) {
        ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

bool socket_pair(int (&fds)[2], int type) {
    if (socketpair(AF_UNIX, type, 0, fds) != 0) {
        return false;
    }
    for (int fd : fds) {
        int size = 1 << 20; // everything a run sends fits: no peer has to read first
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return true;
}

// An origin that answers only once the relay has gone quiet: by then the
// request, its body included, has been forwarded. It records what it gets.
struct LateOrigin {
    int fd;
    std::string_view answer;
    std::size_t piece;
    std::string received;
};

void serve_late(LateOrigin& origin) {
    bool answered = false;
    for (;;) {
        pollfd entry{.fd = origin.fd, .events = POLLIN, .revents = 0};
        if (poll(&entry, 1, answered ? -1 : 5) == 0) {
            (void)send_everything(origin.fd, origin.answer, origin.piece);
            answered = true;
            continue;
        }
        static char buffer[1 << 20];
        ssize_t count = recv(origin.fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return;
        }
        origin.received.append(buffer, static_cast<std::size_t>(count));
    }
}

ProxyRequest request;
Peer client_peer;
Peer origin_peer;

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "BREW", "PUT", "CONNECT", "TRACE"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const char* method = kMethods[(data[0] & 0x3f) % (sizeof kMethods / sizeof kMethods[0])];
    // The high bit cuts what each peer sends into small pieces, each read
    // on its own, so that lines and bodies straddle the relay's reads. The
    // next one holds the origin's answer back until the request is through.
    bool pieces = (data[0] & 0x80) != 0;
    bool late = (data[0] & 0x40) != 0;
    int type = pieces ? SOCK_SEQPACKET : SOCK_STREAM;
    std::size_t split = (static_cast<std::size_t>(data[1]) << 8 | data[2]) % (size - 2);
    std::string_view client(reinterpret_cast<const char*>(data) + 3, split);
    std::string_view origin(reinterpret_cast<const char*>(data) + 3 + split, size - 3 - split);

    // Blocks the rules refuse, and a chunked request body that breaks, end
    // the process with a reply: the exchange runs only for the others.
    std::snprintf(request.method, sizeof request.method, "%s", method);
    std::strcpy(request.url, "http://h/p");
    std::strcpy(request.host, "h");
    request.port = 80;
    std::strcpy(request.path, "/p");
    std::strcpy(request.protocol, "HTTP/1.1");
    request.mode = RelayMode::Http;
    request.version_1_0 = false;
    ModelBlock request_head = model_block(client, request_head_rules(request));
    if (request_head.head.verdict != HeadVerdict::Forward || !request_head.whole ||
        request_head.head.answer_here) {
        return 0; // a reply, or the proxy's own answer
    }
    std::string_view client_rest = client.substr(request_head.consumed);
    BodyFraming request_framing = request_body_framing(request_head.head.facts);
    ModelBody request_body = model_body(request_framing, client_rest);
    if (request_framing.kind == BodyKind::Chunked) {
        ChunkedScan chunks;
        scan_chunked(chunks, client_rest.data(), client_rest.size());
        if (chunks.state == ChunkState::Broken ||
            (request_body.cut && chunks.state == ChunkState::Trailers)) {
            return 0;
        }
    }
    std::string response;
    std::string_view origin_rest = origin;
    ModelBlock head;
    for (;;) {
        head = model_block(origin_rest, response_head_rules(request));
        if (origin_rest.empty() || head.head.verdict != HeadVerdict::Forward || !head.whole) {
            return 0; // the 502, or a reset after an interim block
        }
        response += head.forwarded;
        origin_rest.remove_prefix(head.consumed);
        if (!is_interim_status(head.head.facts.status_code)) {
            BodyFraming framing = response_body_framing(head.head.facts, is_head_method(method));
            ModelBody body = model_body(framing, origin_rest);
            if (body.cut) {
                return 0; // a reset
            }
            response += body.forwarded;
            break;
        }
    }

    int client_fds[2];
    int origin_fds[2];
    if (!socket_pair(client_fds, type) || !socket_pair(origin_fds, type)) {
        std::abort();
    }
    // At most some hundred pieces, so that they all fit in the socket buffers.
    std::size_t piece = pieces ? 1 + (data[1] & 31) + size / 100 : size;
    if (!send_everything(client_fds[1], client, piece) ||
        (!late && !send_everything(origin_fds[1], origin, piece))) {
        std::abort();
    }
    LateOrigin late_origin{.fd = origin_fds[1], .answer = origin, .piece = piece, .received = {}};
    std::thread late_thread;
    if (late) {
        late_thread = std::thread(serve_late, std::ref(late_origin));
    }

    open_peer(client_peer, client_fds[0], client_fds[0]);
    open_peer(origin_peer, origin_fds[0], origin_fds[0]);

    take_request_head(request, client_peer, kNoDeadline);
    relay_http_exchange(request, client_peer, origin_peer);

    std::string at_origin;
    if (late) {
        shutdown(origin_fds[0], SHUT_WR); // the late origin reads to its end
        late_thread.join();
        at_origin = std::move(late_origin.received);
    }
    at_origin += receive_everything(origin_fds[1]);
    std::string at_client = receive_everything(client_fds[1]);
    for (int fd : {client_fds[0], client_fds[1], origin_fds[0], origin_fds[1]}) {
        close(fd);
    }

    // The request side.
    std::string want = std::string(method) + " /p HTTP/1.1\r\n" + request_head.forwarded;
    if (at_origin.compare(0, want.size(), want) != 0) {
        fail("the origin receives the request line and the rewritten header block", client, origin,
             at_origin, want);
    }
    std::string_view body_sent = std::string_view(at_origin).substr(want.size());
    const std::string& allowed = request_body.forwarded;
    if (body_sent.size() > allowed.size() || allowed.compare(0, body_sent.size(), body_sent) != 0) {
        fail("the origin receives at most the framed request body, as sent", client, origin,
             at_origin, want + allowed);
    }

    // The response side.
    if (without_dates(at_client) != without_dates(response)) {
        fail("the client receives the response as the rules and the framing give it", client,
             origin, at_client, response);
    }
    return 0;
}
