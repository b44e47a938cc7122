"""How the program waits and moves bytes between two peers, against peers
that push on it: one row of the harness's table each (see harness/rows.py).

Each row holds, beside its bytes and exit status, two bounds: the
process's CPU time and the row's wall time. The CPU bound shows a busy
loop; the wall bound a transfer held up behind another. The client's end is
a TCP connection, as under a super-server, so that a reset is seen as one:
the output then ends in RESET. Rows that turn on the watchdog run the
short-watchdog build. Each group of rows is a test class of its own.
"""

import os
import socket
import subprocess
import time
import unittest

import harness
from harness import (DATED, DATED_INTERIM, ESTABLISHED, RESET, ClosesAfter, Expect, Hold, Pause,
                     Reads, ReadsAll, ReadsSlowly, Row, Send, Sends, answer, origin_head,
                     starts_with)

OK_HEAD = b"HTTP/1.1 200 OK\r\n"
IDLE = harness.SHORT_IDLE_SECONDS
GET = b"GET http://{origin}/ HTTP/1.1\r\n\r\n"
CONNECT = b"CONNECT {origin} HTTP/1.1\r\n\r\n"
TCP_READS = Reads(tcp=True)

# Bodies well above what socket buffers hold, so that writes wait.
SLOW_BODY = os.urandom(1 << 18)  # 256 KiB
# Large enough that one read takes in more than the socket buffers and two
# seconds of a slow reader hold.
LONG_BODY = os.urandom(1 << 20) * 3
DUPLEX_BLOCK = os.urandom(1 << 20)
DUPLEX_BLOCKS = 20
BIG_UPLOAD = (SLOW_BODY * (30000000 // len(SLOW_BODY) + 1))[:30000000]
# Random through and through, so that a block lost, repeated or moved shows.
RANDOM_UPLOAD = os.urandom(30 << 20)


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


# ------------------------------------------------------------ client actions

class SendsUrgent(Reads):
    """Sends the request and reads the `first` bytes of the answer (the
    tunnel's 200 line, or none), then sends `before`, one urgent "!" and
    `after`, and reads until the program closes."""

    def __init__(self, before=b"hello", after=b"world", first=0):
        super().__init__(tcp=True)
        self.before, self.after, self.first = before, after, first

    def play(self, running, request, seconds):
        running.send(request)
        answered = harness.recv_exact(running.client, self.first) if self.first else b""
        running.client.sendall(self.before)
        running.client.send(b"!", socket.MSG_OOB)
        running.client.sendall(self.after)
        return answered + super().play(running, b"", seconds)


class StdoutReaderLeaves(harness.Client):
    """The program run by hand with standard output a pipe whose reader
    goes after 1000 bytes."""

    def run(self, run, request, seconds):
        process = subprocess.Popen([run.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        run.test.addCleanup(harness.stop_process, process)
        process.stdin.write(request)
        process.stdin.close()
        data = process.stdout.read(1000)
        process.stdout.close()
        try:
            return data, process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not exit") from None


# ------------------------------------------------------------ the rows

CHUNKED_BODY = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece)
                        for piece in (SLOW_BODY[i:i + 65536]
                                      for i in range(0, len(SLOW_BODY), 65536))) + b"0\r\n\r\n"
LENGTH_HEAD = OK_HEAD + b"Content-Length: %d\r\n" % len(LONG_BODY)
CHUNKED_HEAD = OK_HEAD + b"Transfer-Encoding: chunked\r\n"
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
RELAYED_NO_CONTENT = NO_CONTENT[:-2] + DATED + b"\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
RELAYED_CONTINUE = CONTINUE[:-2] + DATED_INTERIM + b"\r\n"


def put(body_length):
    """A PUT of `body_length` bytes, as the client sends it and as the origin
    receives it."""
    length = b"Content-Length: %d\r\n" % body_length
    return (b"PUT http://{origin}/ HTTP/1.1\r\n" + length + b"\r\n",
            origin_head(b"PUT / HTTP/1.1", length))


# Far more than a splice takes at once on either side of the urgent byte.
URGENT_HALVES = (os.urandom(3 << 20), os.urandom(3 << 20))
URGENT_UPLOAD = URGENT_HALVES[0] + b"!" + URGENT_HALVES[1]
PUT_URGENT, PUT_URGENT_HEAD = put(len(URGENT_UPLOAD))
PUT_RANDOM, PUT_RANDOM_HEAD = put(len(RANDOM_UPLOAD))
PUT_BIG, _ = put(len(BIG_UPLOAD))


class UrgentBytes(harness.RowTest):
    """Urgent bytes stay in the stream, and nothing spins on them."""

    ROWS = [
        Row("urgent byte from the origin in a tunnel", CONNECT,
            [Send(b"hello"), Urgent(), Send(b"world"), Hold(4)],
            ESTABLISHED + b"hello!world", 0,
            client=ClosesAfter(len(ESTABLISHED) + 11, tcp=True), cpu=0.5, wall=8),
        Row("urgent byte from the client in a tunnel", CONNECT,
            [Expect(count=11), Pause(0.2)], ESTABLISHED, 0,
            client=SendsUrgent(first=len(ESTABLISHED)), origin_gets=b"hello!world", cpu=0.5,
            wall=8),
        Row("urgent byte from the client in the middle of a relayed upload",
            PUT_URGENT, answer(NO_CONTENT, read=ReadsAll(PUT_URGENT_HEAD, len(URGENT_UPLOAD))),
            RELAYED_NO_CONTENT, 0,
            client=SendsUrgent(URGENT_HALVES[0], URGENT_HALVES[1]),
            origin_gets=PUT_URGENT_HEAD + URGENT_UPLOAD, cpu=0.5, wall=8),
        Row("urgent byte in a relayed body", GET,
            answer(OK_HEAD + b"Content-Length: 11\r\n\r\nhello", Pause(0.2), Urgent(), b"world",
                   hold=4),
            OK_HEAD + b"Content-Length: 11\r\n" + DATED + b"\r\nhello!world", 0,
            client=TCP_READS, cpu=0.5, wall=8),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class SlowReaders(harness.RowTest):
    """Every write that moves counts as activity: steady transfers are never
    cut, however much a single read took in (rates 10 to 50 times the
    stride's)."""

    ROWS = [
        Row("client reads a length body slowly", GET,
            answer(LENGTH_HEAD + b"\r\n" + LONG_BODY),
            LENGTH_HEAD + DATED + b"\r\n" + LONG_BODY, 0,
            client=ReadsSlowly(250000), cpu=2, wall=25, short=True),
        Row("client reads a chunked body slowly", GET,
            answer(CHUNKED_HEAD + b"\r\n" + CHUNKED_BODY),
            CHUNKED_HEAD + DATED + b"\r\n" + CHUNKED_BODY, 0,
            client=ReadsSlowly(50000), cpu=2, wall=15, short=True),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class SlowUpload(harness.RowTest):
    """An upload that keeps moving is never cut either."""

    ROWS = [
        Row("client uploads slowly",
            b"PUT http://{origin}/ HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(SLOW_BODY),
            answer(Expect(count=len(SLOW_BODY), seconds=20), b"HTTP/1.1 204 No Content\r\n\r\n",
                   hold=2),
            b"HTTP/1.1 204 No Content\r\n" + DATED + b"\r\n", 0,
            client=Sends(SLOW_BODY, piece=2500, pause=0.05), cpu=2, wall=15, short=True),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class Uploads(harness.RowTest):
    """An upload of known length, far more than the buffers hold, reaches
    the origin byte for byte, however its pieces come, and nothing after it
    does."""

    ROWS = [
        Row("30 MiB upload after its head", PUT_RANDOM,
            answer(NO_CONTENT, read=ReadsAll(PUT_RANDOM_HEAD, len(RANDOM_UPLOAD))),
            RELAYED_NO_CONTENT, 0, client=Sends(RANDOM_UPLOAD, piece=1 << 20),
            origin_gets=PUT_RANDOM_HEAD + RANDOM_UPLOAD, cpu=2, wall=10),
        Row("30 MiB upload begun with its head, then in small pieces, then more",
            PUT_RANDOM + RANDOM_UPLOAD[:100000],
            answer(NO_CONTENT, read=ReadsAll(PUT_RANDOM_HEAD, len(RANDOM_UPLOAD)), hold=2),
            RELAYED_NO_CONTENT, 0, client=Sends(RANDOM_UPLOAD[100000:] + b"EXTRA", piece=4099),
            origin_gets=PUT_RANDOM_HEAD + RANDOM_UPLOAD, cpu=3, wall=15),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


TOO_LARGE = b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n"
TOO_LARGE_HEAD = b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 9\r\n\r\n"


class EarlyAnswers(harness.RowTest):
    """An early answer is seen while the upload's write waits for the origin
    and while the upload waits for the client's next bytes. After an interim
    one the upload goes on where it stopped. After a final one the origin
    sees the request end (its sending side shut) instead of waiting for the
    unsent body; the echoing origin here sends nothing back, so the answer's
    body is cut and the client reset."""

    ROWS = [
        # The answer's body comes apart from its head, so that it is spliced:
        # none of the upload left behind may go with it.
        Row("origin answers 413 while an upload waits", PUT_BIG,
            answer(Expect(count=1000000, seconds=10), Pause(1), TOO_LARGE_HEAD, Pause(0.3),
                   b"too large", Pause(20)),
            starts_with(TOO_LARGE_HEAD[:-2] + DATED + b"\r\ntoo large"), 0,
            client=Sends(BIG_UPLOAD, piece=len(SLOW_BODY)), cpu=2, wall=8),
        # Missed, the answer would wait behind the client's silence until the
        # watchdog's 408.
        Row("origin answers 413 while the upload waits for the client", PUT_BIG,
            answer(TOO_LARGE, read=1000000, hold=10), TOO_LARGE[:-2] + DATED + b"\r\n", 0,
            client=Sends(BIG_UPLOAD[:2 << 20], piece=1 << 20), cpu=1, wall=8, short=True),
        # It answers once it has stopped reading: the answer stops a write,
        # and what that write had taken goes on after it.
        Row("origin answers 100 Continue in the middle of an upload", PUT_RANDOM,
            answer(Pause(1), CONTINUE, Pause(0.5), ReadsAll(PUT_RANDOM_HEAD, len(RANDOM_UPLOAD)),
                   NO_CONTENT, read=1 << 20),
            RELAYED_CONTINUE + RELAYED_NO_CONTENT, 0, client=Sends(RANDOM_UPLOAD, piece=1 << 20),
            origin_gets=PUT_RANDOM_HEAD + RANDOM_UPLOAD, cpu=2, wall=10),
        Row("origin answers at once, then echoes the upload",
            b"PUT http://{origin}/ HTTP/1.1\r\nContent-Length: 20\r\n\r\n",
            answer(OK_HEAD + b"Content-Length: 20\r\n\r\n", Echo(10)),
            OK_HEAD + b"Content-Length: 20\r\n" + DATED + b"\r\n" + RESET, 1,
            client=Sends(b"abcde" * 4, piece=5, pause=0.3),
            origin_gets=origin_head(b"PUT / HTTP/1.1", b"Content-Length: 20\r\n"),
            cpu=1, wall=8),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class Directions(harness.RowTest):
    """Each tunnel direction has its own buffer: neither blocks the other;
    and no write raises SIGPIPE."""

    ROWS = [
        Row("full-duplex tunnel, 20 MiB each way", CONNECT,
            [Blast(DUPLEX_BLOCK, DUPLEX_BLOCKS),
             Expect(count=DUPLEX_BLOCKS * len(DUPLEX_BLOCK), seconds=20)],
            ESTABLISHED + DUPLEX_BLOCK * DUPLEX_BLOCKS, 0,
            client=Sends(DUPLEX_BLOCK * DUPLEX_BLOCKS, piece=len(DUPLEX_BLOCK), shut=True),
            origin_gets=DUPLEX_BLOCK * DUPLEX_BLOCKS, cpu=5, wall=20),
        Row("standard output a pipe whose reader leaves mid-body", GET,
            answer(CHUNKED_HEAD + b"\r\n" + CHUNKED_BODY, hold=5),
            starts_with(CHUNKED_HEAD + DATED), 0, client=StdoutReaderLeaves(), cpu=1, wall=10),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class ResetsInsideABody(harness.RowTest):
    """Once the client has a byte of the response, nothing follows but a reset."""

    ROWS = [
        Row("watchdog expires inside a body", GET,
            answer(OK_HEAD + b"Content-Length: 100\r\n\r\n0123456789", hold=IDLE + 5),
            OK_HEAD + b"Content-Length: 100\r\n" + DATED + b"\r\n0123456789" + RESET, 1,
            client=TCP_READS, cpu=0.5, wall=IDLE + 5, short=True),
        Row("origin resets inside a body that runs to its end", GET,
            answer(OK_HEAD + b"\r\nabc", Pause(0.2), harness.Reset()),
            OK_HEAD + DATED + b"\r\nabc" + RESET, 1, client=TCP_READS, cpu=0.5, wall=8),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


if __name__ == "__main__":
    unittest.main()
