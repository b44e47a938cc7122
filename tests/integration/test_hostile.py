"""Hostile and faulty peers, one row of the harness's table each (see
harness/rows.py).

Every row pairs what a client sends (and how it behaves afterwards) with what
an origin of the test does, and says how the exchange must end: the bytes the
client receives (or what the origin receives), the exit status, and the time
within which the process is gone. Rows whose ending turns on the watchdog run
the short-watchdog build; the others run the release build, whose 300-second
watchdog would blow their time limit if the program hung. A representative
few rows run again under valgrind's memcheck.
"""

import os
import random
import shutil
import unittest

import harness
from harness import (DATED, ClosesAfter, Flood, Hold, Row, Stalls, Trickle, Trickles, answer,
                     origin_head, then_only)

IDLE = harness.SHORT_IDLE_SECONDS
GARBAGE = bytes(b for b in random.Random(7).randbytes(40000) if b != 0x0A)
BIG_LINE = 100 << 20  # a 100 MiB header line

GET = b"GET http://{origin}/ HTTP/1.1\r\nHost: o\r\n\r\n"
POST = b"POST http://{origin}/ HTTP/1.1\r\n"
CONNECT = b"CONNECT {origin} HTTP/1.1\r\n\r\n"


# ------------------------------------------------------------------ origins' scripts

def trickle(head, byte=b"x", every=IDLE * 0.75, count=12):
    """Sends `head`, then one byte at a time, pausing `every` seconds."""
    return answer(head, Trickle(byte, every, count))


def flood(head, total=64 << 20):
    """Sends `head`, then `total` bytes as fast as the proxy takes them."""
    return answer(head, Flood(b"f" * 65536, total))


BIG_HEADER_LINE = answer(b"HTTP/1.1 200 OK\r\nX-Big: ",
                         Flood(b"a" * (1 << 20), BIG_LINE, seconds=120), b"\r\n\r\nbody")
# Records everything the proxy forwards for a second, then answers: the
# request body, or the part of it the proxy took, is all there by then.
READ_ON_THEN_ANSWER = answer(Hold(1.0), b"HTTP/1.1 204 No Content\r\n\r\n")
# Answers once the forwarded request head is complete.
ANSWER_THE_HEAD = answer(b"HTTP/1.1 204 No Content\r\n\r\n")


# ------------------------------------------------------------------ the rows

OK_HEAD = b"HTTP/1.1 200 OK\r\n"
MANY_LINES = b"".join(b"X-Line-%d: v\r\n" % n for n in range(100000))
NUL_BLOCK = b"\0" * 25000 + b"\r\n"
CHUNKED_HEAD = OK_HEAD + b"Transfer-Encoding: chunked\r\n"
CHUNKED_REQUEST = b"Transfer-Encoding: chunked\r\n\r\n"
CHUNKED_AT_ORIGIN = origin_head(b"POST / HTTP/1.1", b"Transfer-Encoding: chunked\r\n")

ORIGIN_ROWS = [
    # A head that the origin's end cuts is never completed and passed on.
    Row("origin sends a status line only", GET, answer(b"HTTP/1.1 200 OK"),
        harness.BAD_RESPONSE, 1),
    Row("origin sends binary garbage", GET, answer(GARBAGE), harness.BAD_RESPONSE, 1),
    Row("origin sends a 100 MiB header line", GET, BIG_HEADER_LINE, harness.BAD_RESPONSE, 1,
        wall=120),
    # Nothing of the block has reached the client: the 504 is all it gets.
    Row("origin trickles a header line", GET, trickle(OK_HEAD + b"X-Slow: "),
        harness.ORIGIN_TIMEOUT, 1, wall=IDLE + 8, short=True),
    # Bytes kept coming, but none of the watchdog's re-arming points was
    # reached; once the client has part of a response no reply may follow it.
    Row("origin trickles a body", GET, trickle(OK_HEAD + b"Content-Length: 1000\r\n\r\n"),
        then_only(OK_HEAD + b"Content-Length: 1000\r\n" + DATED + b"\r\n", b"x"), 1,
        wall=IDLE + 8, short=True),
    Row("origin breaks a chunk size and stays open", GET,
        answer(CHUNKED_HEAD + b"\r\n5\r\nhello\r\nzz\r\nmore", hold=15),
        CHUNKED_HEAD + DATED + b"\r\n5\r\nhello\r\n", 1, wall=5),
    Row("origin sends a chunk size beyond 64 bits and stays open", GET,
        answer(CHUNKED_HEAD + b"\r\n2\r\nok\r\n10000000000000000\r\nx", hold=15),
        CHUNKED_HEAD + DATED + b"\r\n2\r\nok\r\n1000000000000000", 1, wall=5),
    Row("origin announces a length beyond 64 bits", GET,
        answer(OK_HEAD + b"Content-Length: 99999999999999999999999\r\n\r\nabc"),
        harness.BAD_RESPONSE, 1),
]

CLIENT_ROWS = [
    Row("client vanishes mid-request",
        b"GET http://{origin}/ HTTP/1.1\r\nHost: o\r\nX-Cut: 1",
        answer(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), None, 1,
        client=ClosesAfter(0), origin_gets=harness.NEVER_CONNECTED),
    Row("client vanishes mid-response", GET,
        answer(OK_HEAD + b"Content-Length: 50000000\r\n\r\n", *[b"r" * 100000] * 20, hold=10),
        None, 0, client=ClosesAfter(150000)),
    Row("client stops reading while the origin sends", GET,
        flood(OK_HEAD + b"Content-Length: 67108864\r\n\r\n"), None, 1,
        client=Stalls(), wall=3 * IDLE + 8, short=True),
    Row("client stops reading in a tunnel", CONNECT, [Flood(b"f" * 65536, 64 << 20)], None, 0,
        client=Stalls(), wall=3 * IDLE + 8, short=True),
    Row("URL with an empty password", b"GET http://user:@{origin}/ HTTP/1.1\r\n\r\n",
        answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        OK_HEAD + b"Content-Length: 2\r\n" + DATED + b"\r\nok", 0,
        origin_gets=origin_head(b"GET / HTTP/1.1")),
    Row("request line of NUL bytes", b"\0" * 5000 + b"\r\n", None, harness.BAD_LINE, 1),
    Row("request line of CR only", b"\r\r\r\r\r\n", None, harness.BAD_LINE, 1),
    # Refused header blocks: the origin receives nothing.
    # A refused head is refused before the origin is connected.
    Row("header block of NUL bytes", POST + NUL_BLOCK + b"\r\n", ANSWER_THE_HEAD,
        harness.BAD_HEADER, 1, origin_gets=harness.NEVER_CONNECTED),
    Row("header lines of CR only", POST + b"\r\r\n\r\r\r\n\r\n", ANSWER_THE_HEAD,
        harness.BAD_HEADER, 1, origin_gets=harness.NEVER_CONNECTED),
    Row("100 000 header lines", POST + MANY_LINES + b"\r\n", ANSWER_THE_HEAD,
        harness.HEADER_TOO_LONG, 1, origin_gets=harness.NEVER_CONNECTED, wall=30),
    Row("client trickles a header line", b"GET http://{origin}/ HTTP/1.1\r\nX-Slow: " + b"x" * 12,
        answer(), harness.TIMEOUT, 1, client=Trickles(IDLE * 0.75), wall=IDLE + 8, short=True),
    # The origin receives the chunked body up to the byte that breaks it, then
    # its connection closes; the client gets the 400.
    Row("request chunk size that is not hexadecimal",
        POST + CHUNKED_REQUEST + b"1\r\na\r\nzz\r\nhello\r\n0\r\n\r\n", READ_ON_THEN_ANSWER,
        harness.BAD_HEADER, 1,
        origin_gets=CHUNKED_AT_ORIGIN + b"1\r\na\r\n"),
    Row("request chunk size beyond 64 bits",
        POST + CHUNKED_REQUEST + b"1\r\na\r\nffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
        READ_ON_THEN_ANSWER, harness.BAD_HEADER, 1,
        origin_gets=CHUNKED_AT_ORIGIN + b"1\r\na\r\n" + b"f" * 15),
]

# Rows that also run under valgrind's memcheck: each takes a different path.
MEMCHECK = ["origin sends binary garbage", "origin breaks a chunk size and stays open",
            "client vanishes mid-request", "header block of NUL bytes",
            "request line of CR only", "origin trickles a header line",
            "client stops reading in a tunnel"]


class HostileOrigins(harness.RowTest):
    def test_rows(self):
        self.check_rows(ORIGIN_ROWS)


class HostileClients(harness.RowTest):
    def test_rows(self):
        self.check_rows(CLIENT_ROWS)


class Memcheck(harness.RowTest):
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
        rows = [row for row in ORIGIN_ROWS + CLIENT_ROWS if row.name in MEMCHECK]
        self.assertEqual(len(rows), len(MEMCHECK))
        for row in rows:
            with self.subTest(row.name):
                errors = self.check_row(row, prefix=prefix, slowdown=4.0)
                self.assertNotIn(b"==", errors)


if __name__ == "__main__":
    unittest.main()
