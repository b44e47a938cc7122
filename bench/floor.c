/* The floor of a one-process-per-request proxy: the least such a program can
 * do and still carry a request. Started by the super-server with the client
 * connection on descriptors 0 and 1, it reads the request with one read,
 * takes the origin from the request line (numeric IPv4 only, no resolver, no
 * log line, no watchdog), and then either sends the origin a fixed GET for
 * the URL's path and copies the answer back, or, for CONNECT, answers 200 and
 * copies bytes both ways until one side ends. Anything it cannot read it
 * drops by exiting with status 1.
 *
 * Built by bench/run with the system C compiler; not part of the program. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[65536];

static int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t count = write(fd, data, size);
        if (count <= 0) {
            return -1;
        }
        data += count;
        size -= (size_t)count;
    }
    return 0;
}

/* Parses "a.b.c.d:port" at `text`, up to `end` ('/', ' ' or NUL). */
static int parse_origin(char *text, struct sockaddr_in *address, char **rest) {
    char *colon = strchr(text, ':');
    if (colon == NULL) {
        return -1;
    }
    *colon = '\0';
    address->sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &address->sin_addr) != 1) {
        return -1;
    }
    unsigned port = 0;
    char *digit = colon + 1;
    while (*digit >= '0' && *digit <= '9') {
        port = port * 10 + (unsigned)(*digit - '0');
        digit++;
    }
    address->sin_port = htons((unsigned short)port);
    *rest = digit;
    return 0;
}

static void copy_until_end(int from, int to) {
    for (;;) {
        ssize_t count = read(from, buffer, sizeof buffer);
        if (count <= 0 || write_all(to, buffer, (size_t)count) != 0) {
            return;
        }
    }
}

static void tunnel(int origin) {
    struct pollfd sides[2] = {{.fd = 0, .events = POLLIN}, {.fd = origin, .events = POLLIN}};
    for (;;) {
        if (poll(sides, 2, -1) <= 0) {
            return;
        }
        for (int side = 0; side < 2; side++) {
            if (sides[side].revents == 0) {
                continue;
            }
            int from = side == 0 ? 0 : origin;
            int to = side == 0 ? origin : 1;
            ssize_t count = read(from, buffer, sizeof buffer);
            if (count <= 0 || write_all(to, buffer, (size_t)count) != 0) {
                return;
            }
        }
    }
}

int main(void) {
    ssize_t count = read(0, buffer, sizeof buffer - 1);
    if (count <= 0) {
        return 1;
    }
    buffer[count] = '\0';
    int is_connect = strncmp(buffer, "CONNECT ", 8) == 0;
    char *target = is_connect ? buffer + 8 : strstr(buffer, " http://");
    if (target == NULL) {
        return 1;
    }
    if (!is_connect) {
        target += 8;
    }
    struct sockaddr_in address = {0};
    char *rest = NULL;
    if (parse_origin(target, &address, &rest) != 0) {
        return 1;
    }
    int origin = socket(AF_INET, SOCK_STREAM, 0);
    if (origin < 0 || connect(origin, (struct sockaddr *)&address, sizeof address) != 0) {
        return 1;
    }
    if (is_connect) {
        static const char established[] = "HTTP/1.0 200 Connection established\r\n\r\n";
        if (write_all(1, established, sizeof established - 1) != 0) {
            return 1;
        }
        tunnel(origin);
        return 0;
    }
    size_t path_length = strcspn(rest, " ");
    if (path_length == 0 || path_length > 4096) {
        rest = "/";
        path_length = 1;
    }
    char request[4200];
    memcpy(request, "GET ", 4);
    memcpy(request + 4, rest, path_length);
    memcpy(request + 4 + path_length, " HTTP/1.0\r\n\r\n", 13);
    if (write_all(origin, request, 4 + path_length + 13) != 0) {
        return 1;
    }
    copy_until_end(origin, 1);
    return 0;
}
