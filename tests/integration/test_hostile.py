"""Hostile and faulty peers, one table row each.

Every row pairs what a client sends (and how it behaves afterwards) with what
an origin of the test does, and says how the exchange must end: the bytes the
client receives (or what the origin receives), the exit status, and the time
within which the process is gone. Rows whose ending turns on the watchdog run
the short-watchdog build; the others run the release build, whose 300-second
watchdog would blow their time limit if the program hung. A representative
few rows run again under valgrind's memcheck.
"""

import contextlib
import hashlib
import os
import random
import shutil
import threading
import time
import unittest

import harness
from harness import ADDED, Expect, Flood, Hold, Pause, Reset, Send, Trickle

IDLE = harness.SHORT_IDLE_SECONDS
TIMEOUT_REPLY = harness.error_reply_pattern(*harness.TIMEOUT)
BAD_REQUEST_REPLY = harness.error_reply_pattern(*harness.BAD_LINE)
BAD_HEADER_REPLY = harness.error_reply_pattern(*harness.BAD_HEADER)
BAD_RESPONSE_REPLY = harness.error_reply_pattern(*harness.BAD_RESPONSE)
NO_RESPONSE_REPLY = harness.error_reply_pattern(*harness.NO_RESPONSE)
ORIGIN_TIMEOUT_REPLY = harness.error_reply_pattern(*harness.ORIGIN_TIMEOUT)
GARBAGE = bytes(b for b in random.Random(7).randbytes(40000) if b != 0x0A)
BIG_LINE = 100 << 20  # a 100 MiB header line
HEAD = Expect(b"\r\n\r\n", seconds=10)  # the forwarded request, to the end of its block


# ------------------------------------------------------------------ origins' scripts

def answer(*steps, hold=0.0):
    """Reads the request head, sends each step (bytes, or a number of seconds
    to pause), then keeps the connection open for `hold` seconds, recording,
    unless the proxy closes it first."""
    return [HEAD, *(Pause(step) if isinstance(step, (int, float)) else Send(step)
                    for step in steps), Hold(hold)]


def reset_after(*steps):
    """Sends the steps, then resets the connection (RST, not FIN)."""
    return [HEAD, *map(Send, steps), Pause(0.2), Reset()]


def trickle(head, byte=b"x", every=IDLE * 0.75, count=12):
    """Sends `head`, then one byte at a time, pausing `every` seconds."""
    return [HEAD, Send(head), Trickle(byte, every, count)]


def flood(head, total=64 << 20, request_end=b"\r\n\r\n"):
    """Sends `head`, then `total` bytes as fast as the proxy takes them."""
    read = [Expect(request_end)] if request_end else []
    return read + [Send(head), Flood(b"f" * 65536, total)]


BIG_HEADER_LINE = [HEAD, Send(b"HTTP/1.1 200 OK\r\nX-Big: "),
                   Flood(b"a" * (1 << 20), BIG_LINE, seconds=120), Send(b"\r\n\r\nbody")]
# Records everything the proxy forwards for a second, then answers: the
# request body, or the part of it the proxy took, is all there by then.
READ_ON_THEN_ANSWER = [HEAD, Hold(1.0), Send(b"HTTP/1.1 204 No Content\r\n\r\n")]
# Answers once the forwarded request head is complete.
ECHO_REQUEST_HEAD = [Expect(b"\r\n\r\n", seconds=30), Send(b"HTTP/1.1 204 No Content\r\n\r\n")]


# ------------------------------------------------------------------ the table

class Case:
    """One row.

    `request(port)` is what the client sends; `origin` the script of the
    origin (None: no origin); `client` is what the client does next:
    "read" reads until the program closes, "close" closes at once, "close
    after N" reads N bytes then closes, "stall" neither reads nor closes,
    "trickle" sends the request line, then the rest a byte at a time, and
    reads.
    `expect(output, received)` checks the client's bytes and what the origin
    received (None when not read)."""

    def __init__(self, name, request, origin, expect, status, limit, client="read",
                 short=False):
        self.name = name
        self.request = request
        self.origin = origin
        self.expect = expect
        self.status = status
        self.limit = limit
        self.client = client
        self.short = short


def get(path=b"/"):
    return lambda port: b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: o\r\n\r\n" % (port, path)


def with_head(lines):
    return lambda port: b"POST http://127.0.0.1:%d/ HTTP/1.1\r\n" % port + lines


def connect(port):
    return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port


def exactly(expected):
    def check(test, output, received):
        test.assertEqual(output, expected)

    return check


def then_timeout(before, reply=TIMEOUT_REPLY):
    """`before`, then the whole 408 reply (or `reply`) and nothing else."""

    def check(test, output, received):
        test.assertTrue(output.startswith(before), output[:300])
        rest = output[len(before):]
        test.assertRegex(rest, reply)

    return check


def body_then_cut(head):
    """`head`, then some body bytes "x" and nothing more: bytes kept coming,
    but none of the watchdog's re-arming points was reached, and once the
    client has part of a response no reply may follow it."""

    def check(test, output, received):
        test.assertTrue(output.startswith(head), output[:300])
        rest = output[len(head):]
        test.assertGreater(len(rest), 0)
        test.assertEqual(rest, b"x" * len(rest))

    return check


def head_then_prefix_of(head, body):
    """`head`, then a prefix of `body` (an origin reset may lose its tail)."""

    def check(test, output, received):
        test.assertTrue(output.startswith(head), output[:300])
        test.assertTrue(body.startswith(output[len(head):]))

    return check


def origin_received(expected, reply=None):
    def check(test, output, received):
        test.assertEqual(bytes(received), expected)
        if reply is not None:
            test.assertEqual(output, reply)

    return check


def origin_received_then(expected, pattern):
    def check(test, output, received):
        test.assertEqual(bytes(received), expected)
        test.assertRegex(output, pattern)

    return check


def reply_is(pattern):
    def check(test, output, received):
        test.assertRegex(output, pattern)

    return check


def nothing_to_check(test, output, received):
    pass


OK_HEAD = b"HTTP/1.1 200 OK\r\n"
MANY_LINES = b"".join(b"X-Line-%d: v\r\n" % n for n in range(100000))
NUL_BLOCK = b"\0" * 25000 + b"\r\n"
CHUNKED_HEAD = OK_HEAD + b"Transfer-Encoding: chunked\r\n"
CHUNKED_REQUEST = b"Transfer-Encoding: chunked\r\n\r\n"
CHUNKED_HEAD_REQUEST = b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n"

CASES = [
    # The origin misbehaves.
    Case("origin resets mid-body",
         get(), reset_after(OK_HEAD + b"Content-Length: 100000\r\n\r\n", b"b" * 5000),
         head_then_prefix_of(OK_HEAD + b"Content-Length: 100000\r\n" + ADDED + b"\r\n",
                             b"b" * 5000), 1, 10),
    Case("origin closes before sending anything",
         get(), answer(), reply_is(NO_RESPONSE_REPLY), 1, 10),
    Case("origin sends a status line only",
         get(), answer(b"HTTP/1.1 200 OK"), reply_is(BAD_RESPONSE_REPLY), 1, 10),
    Case("origin sends binary garbage",
         get(), answer(GARBAGE), reply_is(BAD_RESPONSE_REPLY), 1, 10),
    Case("origin sends a 100 MiB header line",
         get(), BIG_HEADER_LINE, reply_is(BAD_RESPONSE_REPLY), 1, 120),
    # Nothing of the block has reached the client: the 504 is all it gets.
    Case("origin trickles a header line",
         get(), trickle(OK_HEAD + b"X-Slow: "), then_timeout(b"", ORIGIN_TIMEOUT_REPLY), 1,
         IDLE + 8, short=True),
    Case("origin trickles a body",
         get(), trickle(OK_HEAD + b"Content-Length: 1000\r\n\r\n"),
         body_then_cut(OK_HEAD + b"Content-Length: 1000\r\n" + ADDED + b"\r\n"), 1,
         IDLE + 8, short=True),
    Case("origin breaks a chunk size and stays open",
         get(), answer(CHUNKED_HEAD + b"\r\n5\r\nhello\r\nzz\r\nmore", hold=15),
         exactly(CHUNKED_HEAD + ADDED + b"\r\n5\r\nhello\r\n"), 1, 5),
    Case("origin sends a chunk size beyond 64 bits and stays open",
         get(), answer(CHUNKED_HEAD + b"\r\n2\r\nok\r\n10000000000000000\r\nx", hold=15),
         exactly(CHUNKED_HEAD + ADDED + b"\r\n2\r\nok\r\n1000000000000000"), 1, 5),
    Case("origin announces a length beyond 64 bits",
         get(), answer(OK_HEAD + b"Content-Length: 99999999999999999999999\r\n\r\nabc"),
         reply_is(BAD_RESPONSE_REPLY), 1, 10),
    # The client misbehaves.
    Case("client vanishes mid-request",
         lambda port: b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: o\r\nX-Cut: 1" % port,
         answer(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         origin_received(b""), 1, 10, client="close"),
    Case("client vanishes mid-response",
         get(), answer(OK_HEAD + b"Content-Length: 50000000\r\n\r\n", *[b"r" * 100000] * 20,
                       hold=10),
         nothing_to_check, 0, 10, client="close after 150000"),
    Case("client stops reading while the origin sends",
         get(), flood(OK_HEAD + b"Content-Length: 67108864\r\n\r\n"), nothing_to_check, 1,
         3 * IDLE + 8, client="stall", short=True),
    Case("client stops reading in a tunnel",
         connect, flood(b"", request_end=None), nothing_to_check, 0, 3 * IDLE + 8,
         client="stall", short=True),
    Case("URL with an empty password",
         lambda port: b"GET http://user:@127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % port,
         answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         exactly(OK_HEAD + b"Content-Length: 2\r\n" + ADDED + b"\r\nok"), 0, 10),
    Case("request line of NUL bytes",
         lambda port: b"\0" * 5000 + b"\r\n", None, reply_is(BAD_REQUEST_REPLY), 1, 10),
    Case("request line of CR only",
         lambda port: b"\r\r\r\r\r\n", None, reply_is(BAD_REQUEST_REPLY), 1, 10),
    # Refused header blocks: the origin receives nothing.
    Case("header block of NUL bytes",
         with_head(NUL_BLOCK + b"\r\n"), ECHO_REQUEST_HEAD,
         origin_received_then(b"", BAD_HEADER_REPLY), 1, 10),
    Case("header lines of CR only",
         with_head(b"\r\r\n\r\r\r\n\r\n"), ECHO_REQUEST_HEAD,
         origin_received_then(b"", BAD_HEADER_REPLY), 1, 10),
    Case("100 000 header lines",
         with_head(MANY_LINES + b"\r\n"), ECHO_REQUEST_HEAD,
         origin_received_then(b"", harness.error_reply_pattern(*harness.HEADER_TOO_LONG)), 1, 30),
    Case("client trickles a header line",
         lambda port: b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nX-Slow: " % port
         + b"x" * 12, answer(), reply_is(TIMEOUT_REPLY), 1, IDLE + 8, short=True,
         client="trickle"),
    # The origin receives the chunked body up to the byte that breaks it, then
    # its connection closes; the client gets the 400.
    Case("request chunk size that is not hexadecimal",
         with_head(CHUNKED_REQUEST + b"1\r\na\r\nzz\r\nhello\r\n0\r\n\r\n"),
         READ_ON_THEN_ANSWER,
         origin_received_then(b"POST / HTTP/1.1\r\n" + CHUNKED_HEAD_REQUEST + b"1\r\na\r\n",
                              BAD_HEADER_REPLY), 1, 10),
    Case("request chunk size beyond 64 bits",
         with_head(CHUNKED_REQUEST + b"1\r\na\r\nffffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
         READ_ON_THEN_ANSWER,
         origin_received_then(b"POST / HTTP/1.1\r\n" + CHUNKED_HEAD_REQUEST + b"1\r\na\r\n"
                              + b"f" * 15, BAD_HEADER_REPLY), 1, 10),
]

# Rows that also run under valgrind's memcheck: each takes a different path.
MEMCHECK = ["origin sends binary garbage", "origin breaks a chunk size and stays open",
            "client vanishes mid-request", "header block of NUL bytes",
            "request line of CR only", "origin trickles a header line",
            "client stops reading in a tunnel"]


class HostilePeers(harness.PeerTest):
    def run_case(self, case, prefix=None, slowdown=1.0):
        origin = self.origin(case.origin) if case.origin else None
        program = harness.SHORT_PROGRAM if case.short else harness.PROGRAM
        running = self.running(program, prefix=prefix)
        request = case.request(origin.port if origin else 0)
        limit = case.limit * slowdown
        trickled = case.client == "trickle"
        sender = threading.Thread(target=self.send, args=(running, request, trickled),
                                  daemon=True)
        sender.start()
        output = b""
        if case.client in ("read", "trickle"):
            output = running.read_until_closed(limit)
            with contextlib.suppress(OSError):
                running.shut_write()  # done sending: an error reply need not linger
        elif case.client.startswith("close after"):
            wanted = int(case.client.split()[-1])
            got = bytearray()
            harness.recv_until(running.client, b"\0never\0", got, timeout=limit, limit=wanted)
            running.client.close()
        elif case.client == "close":
            sender.join(limit)
            running.client.close()
        status = running.wait(limit)
        elapsed = time.monotonic() - running.started
        sender.join(limit)
        received = None
        if origin:
            origin.listener.join(limit)
            received = origin.received
        errors = running.stderr()
        case.expect(self, output, received)
        self.assertEqual(status, case.status, errors[-3000:])
        self.assertLess(elapsed, limit)
        return errors

    @staticmethod
    def send(running, request, trickled=False):
        # Trickled: the request line at once, then a byte at a time.
        with contextlib.suppress(OSError):
            if not trickled:
                running.send(request)
                return
            line_end = request.index(b"\r\n") + 2
            running.send(request[:line_end])
            for at in range(line_end, len(request)):
                time.sleep(IDLE * 0.75)
                running.send(request[at:at + 1])

    def test_each_case(self):
        for case in CASES:
            with self.subTest(case.name):
                self.run_case(case)

    def test_memcheck_is_clean(self):
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed (Debian: valgrind)")
        with open(harness.PROGRAM, "rb") as program:
            if b"__asan_init" in program.read():
                self.skipTest("memcheck cannot run an AddressSanitizer build")
        # The program is linked statically: the suppressions cover what
        # memcheck reports inside that copy of the C library.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "static-libc.supp")
        prefix = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite,indirect", "--vgdb=no",
                  "--suppressions=" + suppressions]
        for case in CASES:
            if case.name in MEMCHECK:
                with self.subTest(case.name):
                    errors = self.run_case(case, prefix=prefix, slowdown=4.0)
                    self.assertNotIn(b"==", errors)


if __name__ == "__main__":
    unittest.main()
