/*
 * Builds an error reply in a static buffer and sends it as the last act of the process. reply_to
 * has to name the client first, since without one send_prepared_reply exits with nothing written.
 * prepare_reply does all the formatting, and send_prepared_reply only has to write finished bytes,
 * which lets the two run far apart and the second from a signal handler. Whether the page goes out
 * or the connection is reset depends on what client->out has delivered and on page_after_output.
 */
#include "front/reply.h"

#include "constants.h"
#include "io/wait.h"

#include <cerrno>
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
    char digits[12];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(reply.status);
    // Digits come out lowest first, 431 as 1, 3, 4, and are reversed below.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits - 1);
    char text[12];
    for (std::size_t i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    text[count] = '\0';
    add(into, text);
    add(into, " ");
    add(into, reply.title);
}

} // namespace

void format_http_date(std::time_t time, char (&out)[30]) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long days = time / 86400;
    long long seconds = time % 86400;
    // Division truncates toward zero: time -1 gives day 0 and second -1, corrected here to day -1,
    // 23:59:59.
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive; day 0 gives 4, "Thu".
    long long weekday = (days % 7 + 11) % 7; // 1970-01-01 was a Thursday

    // Days since 1970 to a civil date, over 400-year eras from March 0000.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long day_of_era = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the era's final
    // day: 146096 gives 145999 / 365 = 399, not 400.
    long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March, so a leap day falls at the year's end. Day 306 gives shifted month
    // 10, which is January, day 1, and belongs to the next civil year.
    long long shifted_month = (5 * day_of_year + 2) / 153;
    long long day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    long long month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    auto two = [](char* at, long long value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    char* at = out;
    for (int i = 0; i < 3; ++i) {
        *at++ = kDays[weekday * 3 + i];
    }
    *at++ = ',';
    *at++ = ' ';
    two(at, day);
    at += 2;
    *at++ = ' ';
    for (int i = 0; i < 3; ++i) {
        *at++ = kMonths[(month - 1) * 3 + i];
    }
    *at++ = ' ';
    two(at, year / 100 % 100);
    two(at + 2, year % 100);
    at += 4;
    *at++ = ' ';
    two(at, seconds / 3600);
    at[2] = ':';
    two(at + 3, seconds / 60 % 60);
    at[5] = ':';
    two(at + 6, seconds % 60);
    at += 8;
    const char* tail = " GMT";
    while (*tail != '\0') {
        *at++ = *tail++;
    }
    *at = '\0';
}

void reply_to(Peer& peer) {
    client = &peer;
}

void reset_client() {
    if (client != nullptr && client->out.kind == FdKind::Socket) {
        // A zero linger time makes the close at _exit drop unsent data and send a reset instead of
        // an orderly end.
        linger abort{.l_onoff = 1, .l_linger = 0};
        setsockopt(client->out.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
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
    watchdog_stop();
    if (client == nullptr) {
        _exit(1);
    }
    // This test must come before the buffer is dropped: a page is only written if nothing was
    // delivered or a page was allowed after output.
    if (client->out.delivered > 0 && !page_after_output) {
        reset_client();
    }
    // What the client's stream still buffers is part of an answer that
    // never left: the reply takes its place.
    client->out.length = 0;
    std::size_t written = 0;
    // Lingers only after the whole reply was written, with a fresh deadline; a failed or late
    // write goes straight to the exit.
    if (write_all(client->out.fd, client->out.kind, prepared.bytes, prepared.length,
                  monotonic_ms() + kReplyMs, written) == IoResult::Done) {
        linger_for_client();
    }
    _exit(1);
}

void reply_error(const ErrorReply& reply) {
    prepare_reply(reply);
    send_prepared_reply();
}
