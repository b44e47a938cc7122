"""How the program waits and moves bytes between two peers, against peers
that push on it: one table row each.

Each row names the origin's script, what the client does, the bytes that
must come out (at the client, or at the origin), the exit status, and two
bounds: the process's CPU time and the row's wall time. The CPU bound shows
a busy loop; the wall bound a transfer held up behind another. The client's
end is a TCP connection, as under a super-server, so that a reset is seen as
one: the output then ends in RESET. Rows that turn on the watchdog run the
short-watchdog build.
"""

import collections
import contextlib
import os
import resource
import select
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import ADDED, ESTABLISHED, Expect, Hold, Pause, Send

OK_HEAD = b"HTTP/1.1 200 OK\r\n"
IDLE = harness.SHORT_IDLE_SECONDS
RESET = b"\0<reset>"  # ends the output of a connection that was reset

# Bodies well above what socket buffers hold, so that writes wait.
SLOW_BODY = os.urandom(1 << 18)  # 256 KiB
# Large enough that one read takes in more than the socket buffers and two
# seconds of a slow reader hold.
LONG_BODY = os.urandom(1 << 20) * 3
DUPLEX_BLOCK = os.urandom(1 << 20)
DUPLEX_BLOCKS = 20


# ------------------------------------------------------------ origin steps

class Urgent:
    """Sends one urgent (out-of-band) byte."""

    def play(self, peer, sock):
        sock.send(b"!", socket.MSG_OOB)
        peer.note(">", "urgent !")
        return True


class Blast:
    """Sends `block` `times` times as fast as taken (nothing is read meanwhile)."""

    def __init__(self, block, times):
        self.block, self.times = block, times

    def play(self, peer, sock):
        for _ in range(self.times):
            sock.sendall(self.block)
        peer.note(">", "%d x %d bytes" % (self.times, len(self.block)))
        return True


class Echo:
    """Sends back what it reads after the request's header block until the
    request's stream ends, for `seconds` at most; the script then goes on."""

    def __init__(self, seconds):
        self.seconds = seconds

    def play(self, peer, sock):
        sent = peer.matched
        deadline = time.monotonic() + self.seconds
        while time.monotonic() < deadline:
            closed = peer.read(sock, min(0.1, deadline - time.monotonic()),
                               lambda record: len(record) > sent)
            if len(peer.record) > sent:
                sock.sendall(peer.record[sent:])
                sent = len(peer.record)
            if closed:
                return True
        peer.note("!", "the request did not end within %.1f s" % self.seconds)
        return True


def answering(*steps):
    """Reads the request's header block, then plays `steps`; bytes are sent."""
    return [Expect(b"\r\n\r\n", seconds=10),
            *[Send(step) if isinstance(step, bytes) else step for step in steps]]


# ------------------------------------------------------------ client sides

def read_to_end(sock, seconds):
    """Everything until the peer closes, RESET appended if it reset."""
    deadline = time.monotonic() + seconds
    data = bytearray()
    while time.monotonic() < deadline:
        if not select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
            continue
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            return bytes(data) + RESET
        if not chunk:
            return bytes(data)
        data += chunk
    raise AssertionError("still open after %.1f s; got %r" % (seconds, bytes(data[:200])))


def request_for(method, origin, rest=b"\r\n"):
    if method == b"CONNECT":
        return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin.port
    return b"%s http://127.0.0.1:%d/ HTTP/1.1\r\n" % (method, origin.port) + rest


def start(test, program):
    return test.running(program, pair=harness.tcp_pair)


def finish(running, output, seconds=15):
    with contextlib.suppress(OSError):
        running.shut_write()
    return output, running.wait(seconds)


def reads(method=b"GET", rest=b"\r\n"):
    """Sends the request and reads the answer to its end."""
    def client(test, program, origin):
        running = start(test, program)
        running.send(request_for(method, origin, rest))
        return finish(running, read_to_end(running.client, 30))
    return client


def reads_slowly(rate):
    """Reads the answer at about `rate` bytes a second, on a UNIX socket:
    its small buffers leave a write waiting for the reader within moments."""
    def client(test, program, origin):
        running = test.running(program)
        running.send(request_for(b"GET", origin))
        data = bytearray()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                chunk = running.client.recv(rate // 20)
            except ConnectionResetError:
                data += RESET
                break
            if not chunk:
                break
            data += chunk
            time.sleep(0.05)
        return finish(running, bytes(data))
    return client


def uploads(total, rate=None):
    """Sends a request with a body of `total` bytes while reading the answer;
    at about `rate` bytes a second, or as fast as taken."""
    def client(test, program, origin):
        running = start(test, program)
        running.send(request_for(b"PUT", origin, b"Content-Length: %d\r\n\r\n" % total))
        piece = rate // 20 if rate else len(SLOW_BODY)

        def upload():
            with contextlib.suppress(OSError):
                for offset in range(0, total, piece):
                    at = offset % len(SLOW_BODY)
                    running.client.sendall(SLOW_BODY[at:at + min(piece, total - offset)])
                    if rate:
                        time.sleep(0.05)

        threading.Thread(target=upload, daemon=True).start()
        return finish(running, read_to_end(running.client, 30))
    return client


def uploads_in_pieces(piece, count, pause):
    """Sends a request with a body of `count` pieces, `pause` seconds apart
    (and after the header block), while reading the answer."""
    def client(test, program, origin):
        running = start(test, program)
        running.send(request_for(b"PUT", origin, b"Content-Length: %d\r\n\r\n"
                                 % (len(piece) * count)))

        def upload():
            with contextlib.suppress(OSError):
                for _ in range(count):
                    time.sleep(pause)
                    running.client.sendall(piece)

        threading.Thread(target=upload, daemon=True).start()
        return finish(running, read_to_end(running.client, 30))
    return client


def tunnel_reads(count):
    """Opens a tunnel, reads `count` bytes of it, then closes."""
    def client(test, program, origin):
        running = start(test, program)
        running.send(request_for(b"CONNECT", origin))
        data = bytearray()
        harness.read_for(running.client, data, 10, lambda got: len(got) >= count)
        running.client.close()
        return bytes(data), running.wait(15)
    return client


def tunnel_sends_urgent(test, program, origin):
    running = start(test, program)
    running.send(request_for(b"CONNECT", origin))
    harness.recv_exact(running.client, len(ESTABLISHED))
    running.client.sendall(b"hello")
    running.client.send(b"!", socket.MSG_OOB)
    running.client.sendall(b"world")
    return finish(running, ESTABLISHED + read_to_end(running.client, 10))


def tunnel_full_duplex(test, program, origin):
    """Sends DUPLEX_BLOCKS blocks while reading as many from the origin."""
    running = start(test, program)
    running.send(request_for(b"CONNECT", origin))

    def send():
        with contextlib.suppress(OSError):
            for _ in range(DUPLEX_BLOCKS):
                running.client.sendall(DUPLEX_BLOCK)
            running.client.shutdown(socket.SHUT_WR)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    output = read_to_end(running.client, 30)
    sender.join(10)
    return output, running.wait(15)


def stdout_reader_leaves(test, program, origin):
    """Run by hand with standard output a pipe whose reader goes after
    1000 bytes."""
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    test.addCleanup(harness.stop_process, process)
    process.stdin.write(request_for(b"GET", origin))
    process.stdin.close()
    data = process.stdout.read(1000)
    process.stdout.close()
    try:
        return data, process.wait(15)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not exit") from None


# ------------------------------------------------------------ expectations

def exactly(expected):
    def check(test, output, origin):
        test.assertEqual(len(output), len(expected))
        test.assertEqual(output, expected)
    return check


def reply(which):
    def check(test, output, origin):
        test.assertRegex(output, harness.error_reply_pattern(*which))
    return check


def origin_got(expected, output):
    def check(test, got, origin):
        test.assertTrue(origin.wait_done(10))
        test.assertEqual(origin.received, expected)
        test.assertEqual(got, output)
    return check


def starts_with(expected):
    def check(test, output, origin):
        test.assertEqual(output[:len(expected)], expected)
    return check


# ------------------------------------------------------------ the table

Row = collections.namedtuple("Row", "name origin client expect status cpu wall short",
                             defaults=(False,))

CHUNKED_BODY = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece)
                        for piece in (SLOW_BODY[i:i + 65536]
                                      for i in range(0, len(SLOW_BODY), 65536))) + b"0\r\n\r\n"
LENGTH_HEAD = OK_HEAD + b"Content-Length: %d\r\n" % len(LONG_BODY)
CHUNKED_HEAD = OK_HEAD + b"Transfer-Encoding: chunked\r\n"
ROWS = [
    # Urgent bytes stay in the stream, and nothing spins on them.
    Row("urgent byte from the origin in a tunnel",
        [Send(b"hello"), Urgent(), Send(b"world"), Hold(4)],
        tunnel_reads(len(ESTABLISHED) + 11), exactly(ESTABLISHED + b"hello!world"), 0, 0.5, 8),
    Row("urgent byte from the client in a tunnel",
        [Expect(count=11), Pause(0.2)],
        tunnel_sends_urgent, origin_got(b"hello!world", ESTABLISHED), 0, 0.5, 8),
    Row("urgent byte in a relayed body",
        answering(OK_HEAD + b"Content-Length: 11\r\n\r\nhello", Pause(0.2), Urgent(), b"world",
                  Hold(4)),
        reads(), exactly(OK_HEAD + b"Content-Length: 11\r\n" + ADDED + b"\r\nhello!world"),
        0, 0.5, 8),
    # Every write that moves counts as activity: steady transfers are never cut,
    # however much a single read took in (rates 10 to 50 times the stride's).
    Row("client reads a length body slowly", answering(LENGTH_HEAD + b"\r\n" + LONG_BODY),
        reads_slowly(250000), exactly(LENGTH_HEAD + ADDED + b"\r\n" + LONG_BODY), 0, 2, 25,
        short=True),
    Row("client reads a chunked body slowly", answering(CHUNKED_HEAD + b"\r\n" + CHUNKED_BODY),
        reads_slowly(50000), exactly(CHUNKED_HEAD + ADDED + b"\r\n" + CHUNKED_BODY), 0, 2, 15,
        short=True),
    Row("client uploads slowly",
        answering(Expect(count=len(SLOW_BODY), seconds=20), b"HTTP/1.1 204 No Content\r\n\r\n",
                  Hold(2)),
        uploads(len(SLOW_BODY), 50000),
        exactly(b"HTTP/1.1 204 No Content\r\n" + ADDED + b"\r\n"), 0, 2, 15, short=True),
    # An early final answer is seen while the upload's write waits.
    Row("origin answers 413 while an upload waits",
        answering(Expect(count=1000000, seconds=10), Pause(1),
                  b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n", Pause(20)),
        uploads(30000000),
        starts_with(b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n" + ADDED), 0, 2, 8),
    # After an early final answer the origin sees the request end (its
    # sending side shut) instead of waiting for the unsent body; here it
    # echoes nothing, so the answer's body is cut and the client reset.
    Row("origin answers at once, then echoes the upload",
        answering(OK_HEAD + b"Content-Length: 20\r\n\r\n", Echo(10)),
        uploads_in_pieces(b"abcde", 4, 0.3),
        origin_got(b"PUT / HTTP/1.1\r\nContent-Length: 20\r\n" + ADDED + b"\r\n",
                   OK_HEAD + b"Content-Length: 20\r\n" + ADDED + b"\r\n" + RESET), 1, 1, 8),
    # Each tunnel direction has its own buffer: neither blocks the other.
    Row("full-duplex tunnel, 20 MiB each way",
        [Blast(DUPLEX_BLOCK, DUPLEX_BLOCKS), Expect(count=DUPLEX_BLOCKS * len(DUPLEX_BLOCK),
                                                    seconds=20)],
        tunnel_full_duplex,
        origin_got(DUPLEX_BLOCK * DUPLEX_BLOCKS, ESTABLISHED + DUPLEX_BLOCK * DUPLEX_BLOCKS),
        0, 5, 20),
    # No write raises SIGPIPE.
    Row("standard output a pipe whose reader leaves mid-body",
        answering(CHUNKED_HEAD + b"\r\n" + CHUNKED_BODY, Hold(5)),
        stdout_reader_leaves, starts_with(CHUNKED_HEAD + ADDED), 0, 1, 10),
    # An origin that answers nothing gets the client a reply.
    Row("origin closes at once", answering(), reads(), reply(harness.NO_RESPONSE), 1, 0.5, 8),
    # Once the client has a byte of the response, nothing follows but a reset.
    Row("watchdog expires inside a body",
        answering(OK_HEAD + b"Content-Length: 100\r\n\r\n0123456789", Hold(IDLE + 5)),
        reads(), exactly(OK_HEAD + b"Content-Length: 100\r\n" + ADDED + b"\r\n0123456789" + RESET),
        1, 0.5, IDLE + 5, short=True),
    Row("origin resets inside a body that runs to its end",
        answering(OK_HEAD + b"\r\nabc", Pause(0.2), harness.Reset()),
        reads(), exactly(OK_HEAD + ADDED + b"\r\nabc" + RESET), 1, 0.5, 8),
]


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class IoCore(harness.PeerTest):
    def test_rows(self):
        for row in ROWS:
            with self.subTest(row.name):
                origin = self.origin(row.origin)
                program = harness.SHORT_PROGRAM if row.short else harness.PROGRAM
                cpu, started = child_cpu_seconds(), time.monotonic()
                output, status = row.client(self, program, origin)
                wall, cpu = time.monotonic() - started, child_cpu_seconds() - cpu
                row.expect(self, output, origin)
                self.assertEqual(status, row.status)
                self.assertLess(cpu, row.cpu, "CPU seconds")
                self.assertLess(wall, row.wall, "wall seconds")


if __name__ == "__main__":
    unittest.main()
