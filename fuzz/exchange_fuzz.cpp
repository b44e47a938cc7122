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
// out: a refused or cut block, a broken chunked request body, an origin
// that ends before a byte of its (next) answer, a response body that its
// end cuts or whose chunked framing breaks. No wait of the relay has a
// deadline but its own pace of the bodies: a hang is caught by libFuzzer's
// -timeout.

#include "constants.h"
#include "front/request.h"
#include "io/stream.h"
#include "origin/connect.h"
#include "relay/exchange.h"
#include "relay/framing.h"
#include "relay/head.h"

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
ModelBlock model_block(std::string_view bytes, HeaderSide side) {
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
    block.head = rewrite_head(side, text.data(), text.size(), out, sizeof out);
    block.forwarded.assign(out, block.head.length);
    return block;
}

// True when `rest` holds the whole body that `framing` announces.
bool model_body_whole(BodyFraming framing, std::string_view rest) {
    if (framing.kind == BodyKind::Length) {
        return static_cast<unsigned long long>(framing.length) <= rest.size();
    }
    if (framing.kind == BodyKind::Chunked) {
        ChunkedScan scan;
        scan_chunked(scan, rest.data(), rest.size());
        return scan.state == ChunkState::Done;
    }
    return true;
}

// The body bytes that `framing` takes from `rest`.
std::size_t model_body(BodyFraming framing, std::string_view rest) {
    switch (framing.kind) {
    case BodyKind::None:
        return 0;
    case BodyKind::Length:
        return static_cast<unsigned long long>(framing.length) < rest.size()
                   ? static_cast<std::size_t>(framing.length)
                   : rest.size();
    case BodyKind::Chunked: {
        ChunkedScan scan;
        return scan_chunked(scan, rest.data(), rest.size());
    }
    case BodyKind::UntilEnd:
        return rest.size();
    }
    return 0;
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

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "head", "PUT", "CONNECT"};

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
    ModelBlock request_head = model_block(client, HeaderSide::Request);
    if (request_head.head.verdict != HeadVerdict::Forward || !request_head.whole) {
        return 0;
    }
    std::string_view client_rest = client.substr(request_head.consumed);
    BodyFraming request_framing = request_body_framing(request_head.head.facts);
    if (request_framing.kind == BodyKind::Chunked) {
        ChunkedScan chunks;
        scan_chunked(chunks, client_rest.data(), client_rest.size());
        if (chunks.state == ChunkState::Broken) {
            return 0;
        }
    }
    std::string response;
    std::string_view origin_rest = origin;
    ModelBlock head;
    for (;;) {
        if (origin_rest.empty()) {
            return 0; // the 502, or a reset after an interim block
        }
        head = model_block(origin_rest, HeaderSide::Response);
        if (head.head.verdict != HeadVerdict::Forward || !head.whole) {
            return 0; // the same
        }
        response += head.forwarded;
        origin_rest.remove_prefix(head.consumed);
        if (!is_interim_status(head.head.facts.status_code)) {
            BodyFraming framing = response_body_framing(head.head.facts, is_head_method(method));
            if (!model_body_whole(framing, origin_rest)) {
                return 0; // a cut body: a reset
            }
            response.append(origin_rest.substr(0, model_body(framing, origin_rest)));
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

    std::snprintf(request.method, sizeof request.method, "%s", method);
    std::strcpy(request.path, "/p");
    std::strcpy(request.protocol, "HTTP/1.1");
    request.mode = RelayMode::Http;
    open_peer(client_peer, client_fds[0], client_fds[0]);
    open_peer(origin_peer, origin_fds[0], origin_fds[0]);

    take_request_head(request, client_peer.in, kNoDeadline);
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
    std::size_t allowed = model_body(request_framing, client_rest);
    if (body_sent.size() > allowed || client_rest.substr(0, body_sent.size()) != body_sent) {
        fail("the origin receives at most the framed request body, as sent", client, origin,
             at_origin, want + std::string(client_rest.substr(0, allowed)));
    }

    // The response side.
    if (at_client != response) {
        fail("the client receives the response as the rules and the framing give it", client,
             origin, at_client, response);
    }
    return 0;
}
