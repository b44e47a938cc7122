#include "io/stream.h"

#include "front/watchdog.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

InStream stdin_stream{.fd = 0};
OutStream stdout_stream{.fd = 1};

long read_some(int fd, char* buffer, std::size_t size, int timeout_ms) {
    for (;;) {
        ssize_t count = recv(fd, buffer, size, MSG_DONTWAIT);
        if (count < 0 && errno == ENOTSOCK) {
            // A pipe or a file in place of the connection (a run by hand):
            // wait first, so that the read cannot block past the watchdog.
            if (!wait_ready(fd, POLLIN, timeout_ms)) {
                return -1;
            }
            count = read(fd, buffer, size);
        }
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return 0;
        }
        if (!wait_ready(fd, POLLIN, timeout_ms)) {
            return -1;
        }
    }
}

WriteResult write_all(int fd, const char* data, std::size_t size, int timeout_ms,
                      std::size_t* progress) {
    while (size > 0) {
        ssize_t count = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && errno == ENOTSOCK) {
            if (!wait_ready(fd, POLLOUT, timeout_ms)) {
                return WriteResult::TimedOut;
            }
            count = write(fd, data, size);
        }
        if (count > 0) {
            data += count;
            size -= static_cast<std::size_t>(count);
            if (progress != nullptr) {
                *progress += static_cast<std::size_t>(count);
            }
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return WriteResult::Gone;
        }
        if (!wait_ready(fd, POLLOUT, timeout_ms)) {
            return WriteResult::TimedOut;
        }
    }
    return WriteResult::Written;
}

std::size_t fill(InStream& in) {
    if (in.head < in.tail) {
        return in.tail - in.head;
    }
    in.head = in.tail = 0;
    if (in.ended) {
        return 0;
    }
    long count = read_some(in.fd, in.bytes, sizeof in.bytes);
    if (count <= 0) {
        in.ended = true;
        return 0;
    }
    in.tail = static_cast<std::size_t>(count);
    return in.tail;
}

int peek_byte(InStream& in) {
    if (fill(in) == 0) {
        return -1;
    }
    return static_cast<unsigned char>(in.bytes[in.head]);
}

std::size_t read_line(InStream& in, char* line, std::size_t size) {
    std::size_t stored = 0;
    while (stored + 1 < size && fill(in) > 0) {
        const char* start = in.bytes + in.head;
        std::size_t take = buffered(in);
        if (take > size - 1 - stored) {
            take = size - 1 - stored;
        }
        const void* newline = std::memchr(start, '\n', take);
        if (newline != nullptr) {
            take = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        }
        std::memcpy(line + stored, start, take);
        stored += take;
        consume(in, take);
        if (newline != nullptr) {
            break;
        }
    }
    line[stored] = '\0';
    return stored;
}

bool flush(OutStream& out) {
    if (out.length > out.sent && !out.failed) {
        // The watchdog may end a wait in here: `sent` tells its reply where
        // the client's bytes stand.
        out.failed = write_all(out.fd, out.bytes + out.sent, out.length - out.sent, -1,
                               &out.sent) != WriteResult::Written;
    }
    out.length = 0;
    out.sent = 0;
    return !out.failed;
}

bool put(OutStream& out, const char* data, std::size_t size) {
    if (out.failed) {
        return false;
    }
    if (size > sizeof out.bytes - out.length) {
        if (!flush(out)) {
            return false;
        }
        if (size >= sizeof out.bytes) {
            // Too big to gather: write it as it is rather than copy it piecemeal.
            out.failed = write_all(out.fd, data, size) != WriteResult::Written;
            return !out.failed;
        }
    }
    std::memcpy(out.bytes + out.length, data, size);
    out.length += size;
    return true;
}

bool put_text(OutStream& out, const char* text) {
    return put(out, text, std::strlen(text));
}
