#include "front/reply.h"

#include "constants.h"
#include "front/watchdog.h"
#include "io/stream.h"

#include <cerrno>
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

void put_decimal(OutStream& out, unsigned long value, int min_digits) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 20);
    while (count < min_digits) {
        digits[count++] = '0';
    }
    while (count > 0) {
        put(out, &digits[--count], 1);
    }
}

// Writes all of `data` by `deadline`, however slowly the client takes it.
// Returns false once the client has gone or the time has run out.
bool write_by(int fd, const char* data, std::size_t size, long long deadline) {
    while (size > 0) {
        std::size_t written = 0;
        // A wait of 0: take what fits now, then wait here for the rest.
        if (write_all(fd, data, size, 0, &written) == WriteResult::Gone) {
            return false;
        }
        data += written;
        size -= written;
        long long left = deadline - monotonic_ms();
        if (size > 0 && (left <= 0 || !wait_ready(fd, POLLOUT, static_cast<int>(left)))) {
            return false;
        }
    }
    return true;
}

void put_status(OutStream& out, int status, const char* title) {
    put_decimal(out, static_cast<unsigned long>(status), 1);
    put(out, " ", 1);
    put_text(out, title);
}

} // namespace

void format_http_date(std::time_t time, char (&out)[30]) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long days = time / 86400;
    long long seconds = time % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    long long weekday = (days % 7 + 11) % 7; // 1970-01-01 was a Thursday

    // Days since 1970 to a civil date, over 400-year eras from March 0000.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long day_of_era = z - era * 146097;
    long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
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

void write_reply_headers(int status, const char* title) {
    OutStream& out = stdout_stream;
    char date[30];
    format_http_date(std::time(nullptr), date);
    put_text(out, "HTTP/1.0 ");
    put_status(out, status, title);
    put_text(out, "\r\nServer: ");
    put_text(out, kProgramName);
    put_text(out, "\r\nDate: ");
    put_text(out, date);
    put_text(out, "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
}

void linger_for_client() {
    if (shutdown(stdout_stream.fd, SHUT_WR) != 0) {
        return; // not a socket: closing is all the client sees
    }
    long long deadline = monotonic_ms() + kReplyMs;
    for (long long left = kReplyMs; left > 0; left = deadline - monotonic_ms()) {
        if (read_some(stdin_stream.fd, stdin_stream.bytes, sizeof stdin_stream.bytes,
                      static_cast<int>(left)) <= 0) {
            break;
        }
    }
}

void reply_error(int status, const char* title, const char* text) {
    stop_watchdog();
    OutStream& out = stdout_stream;
    long long deadline = monotonic_ms() + kReplyMs;

    // What the relay already buffered for the client and has not yet written
    // goes first; the reply is then built in the emptied buffer, where it
    // always fits.
    if (out.length > out.sent && !out.failed &&
        !write_by(out.fd, out.bytes + out.sent, out.length - out.sent, deadline)) {
        _exit(1);
    }
    out.length = 0;
    out.sent = 0;
    out.failed = false;

    write_reply_headers(status, title);
    put_text(out, kErrorPageHead[0]);
    put_status(out, status, title);
    put_text(out, kErrorPageHead[1]);
    put_status(out, status, title);
    put_text(out, kErrorPageHead[2]);
    put_text(out, text);
    put_text(out, kErrorPageFoot[0]);
    put_text(out, kHomePageUrl);
    put_text(out, kErrorPageFoot[1]);
    put_text(out, kProgramName);
    put_text(out, kErrorPageFoot[2]);
    if (!write_by(out.fd, out.bytes, out.length, deadline)) {
        _exit(1);
    }

    linger_for_client();
    _exit(1);
}
