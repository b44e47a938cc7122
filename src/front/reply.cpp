#include "front/reply.h"

#include "constants.h"
#include "io/wait.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReplyMs = kReplySeconds * 1000;

// Kept in two pieces around the text, as a page head and foot with slots
// for the status and title, then the home page and the program's name.
constexpr const char* kErrorPageHead[] = {
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "<html>\n"
    "  <head>\n"
    "    <meta http-equiv=\"Content-type\" content=\"text/html;charset=UTF-8\">\n"
    "    <title>",
    "</title>\n"
    "  </head>\n"
    "  <body bgcolor=\"#cc9999\" text=\"#000000\" link=\"#2020ff\" vlink=\"#4040cc\">\n"
    "    <h4>",
    "</h4>\n\n",
};
constexpr const char* kErrorPageFoot[] = {
    "\n\n"
    "    <hr>\n"
    "    <address><a href=\"",
    "\">",
    "</a></address>\n"
    "  </body>\n"
    "</html>\n",
};

// The prepared reply: headers and page, never longer than this.
struct Prepared {
    char bytes[2048];
    std::size_t length;
};

Prepared prepared;
// Not owned: reply_to stores the address only, so the Peer must live until the process ends.
Peer* client = nullptr;
bool page_after_output = false;

// Copies without a NUL and cuts the text to the room left, so length never passes sizeof bytes.
void add(Prepared& into, const char* text) {
    std::size_t length = std::strlen(text);
    if (length > sizeof into.bytes - into.length) {
        length = sizeof into.bytes - into.length;
    }
    std::memcpy(into.bytes + into.length, text, length);
    into.length += length;
}

void add_status(Prepared& into, const ErrorReply& reply) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%d %s", reply.status, reply.title);
    add(into, text);
}

} // namespace

void format_http_date(std::time_t time, char (&out)[30]) {
    // The program never sets a locale: strftime's names are the POSIX ones.
    std::tm broken{};
    if (gmtime_r(&time, &broken) == nullptr ||
        std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &broken) == 0) {
        out[0] = '\0';
    }
}

void reply_to(Peer& peer) {
    client = &peer;
}

void reset_client() {
    if (client != nullptr && client->out.kind == FdKind::Socket) {
        linger abort{.l_onoff = 1, .l_linger = 0};
        setsockopt(client->out.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    exit_failure();
}

void exit_failure() {
    _exit(1);
}

void allow_page_after_output() {
    page_after_output = true;
}

void linger_for_client() {
    if (client == nullptr || client->out.kind != FdKind::Socket) {
        return; // closing is all the client sees
    }
    shutdown(client->out.fd, SHUT_WR);
    // One deadline covers the whole loop, so a client that trickles bytes cannot extend it. What
    // is read overwrites in.bytes and is discarded.
    long long deadline = monotonic_ms() + kReplyMs;
    InStream& in = client->in;
    std::size_t count = 0;
    while (read_some(in.fd, in.kind, in.bytes, sizeof in.bytes, deadline, count) ==
           IoResult::Done) {
    }
}

void prepare_reply(const ErrorReply& reply) {
    char date[30];
    format_http_date(std::time(nullptr), date);
    prepared.length = 0;
    add(prepared, "HTTP/1.0 ");
    add_status(prepared, reply);
    add(prepared, "\r\nServer: ");
    add(prepared, kProgramName);
    add(prepared, "\r\nDate: ");
    add(prepared, date);
    add(prepared, "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
    add(prepared, kErrorPageHead[0]);
    add_status(prepared, reply);
    add(prepared, kErrorPageHead[1]);
    add_status(prepared, reply);
    add(prepared, kErrorPageHead[2]);
    add(prepared, reply.text);
    add(prepared, kErrorPageFoot[0]);
    add(prepared, kHomePageUrl);
    add(prepared, kErrorPageFoot[1]);
    add(prepared, kProgramName);
    add(prepared, kErrorPageFoot[2]);
}

void send_prepared_reply() {
    if (client == nullptr) {
        exit_failure();
    }
    if (client->out.delivered > 0 && !page_after_output) {
        reset_client();
    }
    // What the client's stream still buffers is part of an answer that
    // never left: the reply takes its place.
    client->out.length = 0;
    std::size_t written = 0;
    if (write_all(client->out.fd, client->out.kind, prepared.bytes, prepared.length,
                  monotonic_ms() + kReplyMs, written) == IoResult::Done) {
        linger_for_client();
    }
    exit_failure();
}

void reply_error(const ErrorReply& reply) {
    prepare_reply(reply);
    send_prepared_reply();
}
