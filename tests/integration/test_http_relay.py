"""The HTTP exchange, byte for byte: the built program between a client of the
test and a scripted origin on 127.0.0.1, then between curl and Python's
http.server.

The tables are rows of the harness's table (see harness/rows.py). The header
rules themselves, rule by rule, are tabled in tests/unit/head_test.cpp: the
rows here show each verdict's way to the client and the origin once, and what
the exchange adds to the rules (the request line, the body's framing, a block
that arrives in pieces or at the limit)."""

import contextlib
import hashlib
import os
import shutil
import tempfile
import threading
import time
import unittest

import harness
from harness import (ADDED, ADDED_1_0, DATED, DATED_1_0, DATED_INTERIM, Expect, Flood, Reads,
                     ReadsAll, Reset, Row, Send, ShutWrite, answer, ends_with, origin_head,
                     without_dates)

SHUT = ShutWrite()
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
RELAYED_NO_CONTENT = NO_CONTENT[:-2] + DATED + b"\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
RELAYED_CONTINUE = CONTINUE[:-2] + DATED_INTERIM + b"\r\n"
GET = b"GET http://{origin}/ HTTP/1.1\r\n\r\n"
POST = b"POST http://{origin}/ HTTP/1.1\r\n"
# The log line of a request for http://{origin}/.
LOGGED = [b"proxying http://{origin}/"]


def request_line(origin, method=b"GET", path=b"/", protocol=b"HTTP/1.1", end=b"\r\n"):
    return b"%s %s %s%s" % (method, origin.url(path), protocol, end)


def at(origin, data):
    """`data` with "{origin}" in it as `origin`'s 127.0.0.1:PORT."""
    return data.replace(b"{origin}", b"127.0.0.1:%d" % origin.port)


def forwarded(name, request, at_origin, **options):
    """A row whose request reaches the origin as `at_origin`, no more: the
    origin answers 204 once it has that many bytes."""
    return Row(name, request, answer(NO_CONTENT, read=ReadsAll(at_origin), hold=15),
               RELAYED_NO_CONTENT, 0, origin_gets=at_origin, **options)


def refused(name, request, reply, log=LOGGED):
    """A row whose request head the program refuses with `reply`: the
    origin is never connected."""
    return Row(name, request, answer(NO_CONTENT, read=1, hold=15), reply, 1,
               origin_gets=harness.NEVER_CONNECTED, log=log)


HI = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"


def closes_early(name, rest, at_origin):
    """A row whose client sends an HTTP/1.0 POST line and `rest`, then ends
    its sending side; the origin, once it has `at_origin`, answers HI."""
    return Row(name, b"POST http://{origin}/ HTTP/1.0\r\n" + rest,
               answer(HI, read=ReadsAll(at_origin), hold=15),
               b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + DATED_1_0 + b"\r\nhi", 0,
               client=Reads(shut=True), origin_gets=at_origin)


CHUNKED_AT_ORIGIN = origin_head(b"POST / HTTP/1.1", b"Transfer-Encoding: chunked\r\n")


def broken_chunked(name, body, sent):
    """A row whose chunked request `body` breaks after `sent`: the origin,
    waiting for one byte more than that, never answers."""
    return Row(name, POST + b"Transfer-Encoding: chunked\r\n\r\n" + body,
               answer(NO_CONTENT, read=ReadsAll(CHUNKED_AT_ORIGIN + sent, more=1), hold=15),
               harness.BAD_HEADER, 1, origin_gets=CHUNKED_AT_ORIGIN + sent, log=LOGGED)


class RequestForwarding(harness.RowTest):
    """What the origin receives: the request line rewritten to the path, the
    header block as the intermediary rules rewrite it, the body as framed; or,
    for a request the rules refuse, nothing at all, and the client the reply."""

    ROWS = [
        # A standard method in another case is no method at all: the request
        # line is refused before anything is logged or connected.
        Row("bare LF lines end in CR LF, lower-case method",
            b"get http://{origin}/a?b=c HTTP/1.1\nAccept: */*\nX: y\r\n\n",
            answer(NO_CONTENT, read=1, hold=15), harness.BAD_LINE, 1,
            origin_gets=harness.NEVER_CONNECTED, log=[]),
        forwarded("bare LF lines end in CR LF",
                  b"GET http://{origin}/a?b=c HTTP/1.1\nAccept: */*\nX: y\r\n\n",
                  origin_head(b"GET /a?b=c HTTP/1.1", b"Accept: */*\r\nX: y\r\n")),
        forwarded("Proxy-Authorization removed",
                  b"GET http://{origin}/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\n"
                  b"\tfolded\r\nX-Proxy-Authorization: kept\r\n\r\n",
                  origin_head(b"GET / HTTP/1.1", b"X-Proxy-Authorization: kept\r\n")),
        forwarded("body of its Content-Length, no more",
                  POST + b"Content-Length: 5\r\n\r\nhelloEXTRA",
                  origin_head(b"POST / HTTP/1.1", b"Content-Length: 5\r\n") + b"hello"),
        forwarded("Content-Length 0", POST + b"Content-Length: 0\r\n\r\nabc",
                  origin_head(b"POST / HTTP/1.1", b"Content-Length: 0\r\n")),
        forwarded("bare LF terminator", POST + b"Content-Length: 2\n\nokEXTRA",
                  origin_head(b"POST / HTTP/1.1", b"Content-Length: 2\r\n") + b"ok"),
        forwarded("chunked body to its last chunk and trailers",
                  POST + b"Transfer-Encoding: chunked\r\n\r\n"
                  b"5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nEXTRA",
                  CHUNKED_AT_ORIGIN + b"5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"),
        forwarded("Content-Length removed beside chunked: no hidden request",
                  POST + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"0\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n",
                  CHUNKED_AT_ORIGIN + b"0\r\n\r\n"),
        forwarded("a line longer than any line buffer",
                  POST + b"X-Long: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n\r\nokEXTRA",
                  origin_head(b"POST / HTTP/1.1", b"X-Long: " + b"a" * 30000 + b"\r\n"
                              b"Content-Length: 2\r\n") + b"ok"),
        forwarded("a block of 64 KiB fits",
                  b"GET http://{origin}/ HTTP/1.1\r\nX: " + b"a" * (65536 - 7) + b"\r\n\r\n",
                  origin_head(b"GET / HTTP/1.1", b"X: " + b"a" * (65536 - 7) + b"\r\n")),
        # The authority ends at "?" too, so the origin is still found. The
        # fragment is the client's: it is never sent.
        forwarded("a query for a path", b"GET http://{origin}?x=1 HTTP/1.1\r\n\r\n",
                  origin_head(b"GET /?x=1 HTTP/1.1")),
        forwarded("no path", b"GET http://{origin} HTTP/1.1\r\n\r\n",
                  origin_head(b"GET / HTTP/1.1")),
        forwarded("a query that looks like credentials",
                  b"GET http://{origin}?u:1@e/ HTTP/1.1\r\n\r\n",
                  origin_head(b"GET /?u:1@e/ HTTP/1.1")),
        forwarded("a fragment for a path", b"GET http://{origin}#frag HTTP/1.1\r\n\r\n",
                  origin_head(b"GET / HTTP/1.1")),
        forwarded("a fragment after a path and query",
                  b"GET http://{origin}/a?b#c/d HTTP/1.1\r\n\r\n",
                  origin_head(b"GET /a?b HTTP/1.1")),
        # The client ends its sending side early: no header block at all, a
        # line cut short, a body cut short. The origin gets what came, the
        # block closed, and the answer still reaches the client.
        # A head its client cut short is never completed and forwarded.
        Row("client sends no header block", b"POST http://{origin}/ HTTP/1.0\r\n", answer(HI),
            harness.BAD_HEADER, 1, client=Reads(shut=True), origin_gets=harness.NEVER_CONNECTED),
        Row("client cuts a header line short", b"POST http://{origin}/ HTTP/1.0\r\nHost: h",
            answer(HI), harness.BAD_HEADER, 1, client=Reads(shut=True),
            origin_gets=harness.NEVER_CONNECTED),
        closes_early("client cuts the body short", b"Content-Length: 10\r\n\r\nabc",
                     origin_head(b"POST / HTTP/1.0", b"Content-Length: 10\r\n", added=ADDED_1_0)
                     + b"abc"),
        # Refused: a malformed block (each rule is a row of the unit table),
        # a framing its protocol forbids, a block over the limit.
        refused("two different lengths",
                POST + b"Content-Length: 4\r\nContent-Length: 10\r\n\r\nabcd", harness.BAD_HEADER),
        refused("Transfer-Encoding in an HTTP/1.0 request",
                b"POST http://{origin}/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                harness.BAD_HEADER),
        refused("a block over 64 KiB",
                b"GET http://{origin}/ HTTP/1.1\r\nX: " + b"a" * (65536 - 6) + b"\r\n\r\n",
                harness.HEADER_TOO_LONG),
        # A request line with a control byte outside its URL is refused
        # before the program connects, and nothing is logged.
        Row("bare CR in the protocol", b"GET http://{origin}/a HTTP/1.1\rX-Injected: 1\r\n\r\n",
            answer(NO_CONTENT, read=1, hold=15), harness.BAD_LINE, 1,
            origin_gets=harness.NEVER_CONNECTED, log=[]),
        Row("tab in the protocol", b"GET http://{origin}/a HTTP/1.1\tX\r\n\r\n",
            answer(NO_CONTENT, read=1, hold=15), harness.BAD_LINE, 1,
            origin_gets=harness.NEVER_CONNECTED, log=[]),
        Row("control byte in the method", b"G\x01T http://{origin}/a HTTP/1.1\r\n\r\n",
            answer(NO_CONTENT, read=1, hold=15), harness.BAD_LINE, 1,
            origin_gets=harness.NEVER_CONNECTED, log=[]),
        # A broken chunked body: the origin has what came before the break,
        # then its connection closes; the client gets the 400, and the
        # origin's answer never.
        broken_chunked("bad size digit", b"3\r\nabc\r\nzz\r\n0\r\n\r\n", b"3\r\nabc\r\n"),
        broken_chunked("size beyond 63 bits", b"8000000000000000\r\n", b"800000000000000"),
        broken_chunked("data without its line end", b"3\r\nabcX\r\n0\r\n\r\n", b"3\r\nabc"),
        broken_chunked("a bare LF in the framing", b"3\nabc\r\n0\r\n\r\n", b"3"),
        broken_chunked("a blank before an extension", b"3 ;x\r\nabc\r\n0\r\n\r\n", b"3"),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)

    def test_broken_chunked_body_after_an_interim_answer(self):
        # The client has the 100 Continue when its body breaks: no page may
        # follow it, the connection is reset, and the origin has no more.
        origin = self.origin(answer(CONTINUE, hold=15))
        running = self.running()
        running.send(request_line(origin, b"POST") + b"Transfer-Encoding: chunked\r\n\r\n")
        interim = bytearray()
        self.assertTrue(harness.recv_until(running.client, b"\r\n\r\n", interim, 5))
        running.send(b"3\r\nabc\r\nzz\r\n")
        output = bytes(interim) + running.read_until_closed(5)
        self.assertEqual(running.wait(), 1)
        self.assertEqual(without_dates(output), RELAYED_CONTINUE)
        self.assertTrue(origin.wait_closed(5))
        self.assertEqual(origin.received, at(origin, CHUNKED_AT_ORIGIN) + b"3\r\nabc\r\n")


def answered(name, script, expect, status=0, method=b"GET", **options):
    """A row whose origin reads the request, plays `script`, then stays
    open: a relay that waited for its end instead of the framing's would not
    exit in time. A refusal's request is logged."""
    log = LOGGED if isinstance(expect, harness.Reply) else None
    return Row(name, method + b" http://{origin}/ HTTP/1.1\r\n\r\n", answer(*script, hold=15),
               expect, status, wall=8, log=log, **options)


class ResponseRelay(harness.RowTest):
    """What the client receives: the origin's block as the rules rewrite it,
    with the added line, and the body as the response frames it; or, for a
    block the rules refuse, the 502 reply."""

    HEAD200 = b"HTTP/1.1 200 OK\r\n"
    ROWS = [
        answered("Content-Length body, no more",
                 [HEAD200 + b"Content-Length: 5\r\n\r\nhelloEXTRA"],
                 HEAD200 + b"Content-Length: 5\r\n" + DATED + b"\r\nhello"),
        # Two rules the unit table holds for requests only: Proxy-Authenticate
        # passes, and a list agrees with a line of the same length.
        answered("hop-by-hop fields removed",
                 [HEAD200 + b"Connection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
                  b"X-Hop: 1\r\nProxy-Connection: x\r\nContent-Length: 0\r\n"
                  b"Proxy-Authenticate: Basic\r\n\r\n"],
                 HEAD200 + b"Content-Length: 0\r\nProxy-Authenticate: Basic\r\n" + DATED + b"\r\n"),
        answered("identical lengths as one line",
                 [HEAD200 + b"Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nokEXTRA"],
                 HEAD200 + b"Content-Length: 2\r\n" + DATED + b"\r\nok"),
        answered("bare LF lines end in CR LF", [b"HTTP/1.0 200 OK\nContent-Length: 2\n\nhi"],
                 HEAD200 + b"Content-Length: 2\r\n" + DATED_1_0 + b"\r\nhi"),
        answered("HEAD: no body", [HEAD200 + b"Content-Length: 5\r\n\r\nhello"],
                 HEAD200 + b"Content-Length: 5\r\n" + DATED + b"\r\n", method=b"HEAD"),
        # A standard method in another case is no method at all: the request
        # line is refused before anything is logged or connected.
        Row("methods are case-sensitive: head is not HEAD",
            b"head http://{origin}/ HTTP/1.1\r\n\r\n",
            answer(HEAD200 + b"Content-Length: 5\r\n\r\nhello", hold=15), harness.BAD_LINE, 1,
            origin_gets=harness.NEVER_CONNECTED, wall=8, log=[]),
        answered("304", [b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello"],
                 b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n" + DATED + b"\r\n"),
        answered("no Content-Length: to the end", [HEAD200 + b"\r\nall", 0.2, b" of it", SHUT],
                 HEAD200 + DATED + b"\r\nall of it"),
        answered("chunked, origin stays open",
                 [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0.3,
                  b"0\r\nX-Sum: 5\r\n\r\nEXTRA"],
                 HEAD200 + b"Transfer-Encoding: chunked\r\n" + DATED
                 + b"\r\n5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n"),
        # A chunked body whose framing breaks is cut: what came before the
        # break, then a reset.
        answered("broken chunk cuts the body",
                 [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcXX"],
                 HEAD200 + b"Transfer-Encoding: chunked\r\n" + DATED + b"\r\n3\r\nabc", 1),
        answered("interim responses relayed by the same rules",
                 [b"HTTP/1.1 100 Continue\r\nConnection: x\r\n\r\n", 0.2,
                  b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + HEAD200
                  + b"Content-Length: 2\r\n\r\nok"],
                 RELAYED_CONTINUE + b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n"
                 + DATED_INTERIM + b"\r\n" + HEAD200 + b"Content-Length: 2\r\n" + DATED
                 + b"\r\nok"),
        # The client has part of a response: no page may follow, a reset ends it.
        answered("a refused block after an interim one resets the connection",
                 [CONTINUE + HEAD200 + b"Content-Length: 1, 2\r\n\r\nok"], RELAYED_CONTINUE, 1),
        answered("a Content-Length body cut by the origin's clean end",
                 [HEAD200 + b"Content-Length: 10\r\n\r\nhello", SHUT],
                 HEAD200 + b"Content-Length: 10\r\n" + DATED + b"\r\nhello", 1),
        answered("a chunked body cut by the origin's clean end before its last chunk",
                 [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", SHUT],
                 HEAD200 + b"Transfer-Encoding: chunked\r\n" + DATED + b"\r\n5\r\nhello\r\n", 1),
        # The proxy switches no protocol: a 101 is no response it can relay.
        answered("101 is final, without body",
                 [b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes"],
                 harness.BAD_RESPONSE, 1),
        answered("a line longer than any line buffer",
                 [HEAD200 + b"X: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n\r\nok"],
                 HEAD200 + b"X: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n" + DATED
                 + b"\r\nok"),
        # Refused: a malformed block (each rule is a row of the unit table),
        # a block over the limit, and no block at all.
        answered("two different lengths",
                 [HEAD200 + b"Content-Length: 2\r\nContent-Length: 20\r\n\r\nok"],
                 harness.BAD_RESPONSE, 1),
        answered("a block over 64 KiB", [HEAD200 + b"X: " + b"a" * 65536 + b"\r\n\r\n"],
                 harness.BAD_RESPONSE, 1),
        # Over TCP, so that a reset would show, and with a CPU bound.
        Row("origin closes without a byte", GET, answer(), harness.NO_RESPONSE, 1,
            client=Reads(tcp=True), wall=8, cpu=0.5, log=LOGGED),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class Streaming(harness.PeerTest):
    """Bytes are passed on as they arrive, not when a buffer fills."""

    def test_response_body_reaches_client_while_origin_pauses(self):
        for name, head, first, rest in [
            ("Content-Length", b"Content-Length: 12\r\n", b"data: 1\n\n", b"end"),
            ("chunked", b"Transfer-Encoding: chunked\r\n", b"9\r\ndata: 1\n\n\r\n", b"0\r\n\r\n"),
            ("to the end", b"", b"data: 1\n\n", SHUT),
        ]:
            with self.subTest(name):
                origin = self.origin(answer(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + first, 3.0,
                                            rest, hold=15))
                running = self.running()
                running.send(request_line(origin) + b"\r\n")
                received = bytearray()
                harness.read_for(running.client, received, 2.0, lambda r: r.endswith(first))
                self.assertTrue(received.endswith(first), received)
                self.assertFalse(origin.first.closed.is_set())
                running.read_until_closed()
                self.assertEqual(running.wait(), 0)

    def test_request_body_reaches_origin_while_client_pauses(self):
        origin = self.origin(answer(Expect(b"end"), NO_CONTENT, hold=15))
        running = self.running()
        head = request_line(origin, b"POST") + b"Content-Length: 8\r\n\r\n"
        running.send(head + b"part1")
        deadline = time.monotonic() + 2
        while not origin.received.endswith(b"part1") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(origin.received.endswith(b"part1"), origin.received[-40:])
        running.send(b"end")
        self.assertEqual(without_dates(running.read_until_closed()), RELAYED_NO_CONTENT)
        self.assertEqual(running.wait(), 0)
        self.assertTrue(origin.received.endswith(b"\r\n\r\npart1end"))


class ExpectContinue(harness.PeerTest):
    """A client that waits for 100 Continue before its body gets the origin's
    interim response, or its early final one, while it waits."""

    FORWARDED = origin_head(b"PUT /up HTTP/1.1", b"Expect: 100-continue\r\nContent-Length: 4\r\n")

    def start(self, script):
        origin = self.origin(answer(*script, hold=15))
        running = self.running()
        running.send(request_line(origin, b"PUT", b"/up")
                     + b"Expect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        received = bytearray()
        harness.read_for(running.client, received, 3.0, lambda r: b"\r\n\r\n" in r)
        return origin, running, received

    def test_body_follows_the_interim_response(self):
        final = b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
        origin, running, received = self.start([CONTINUE, Expect(b"data"), final])
        self.assertEqual(without_dates(received), RELAYED_CONTINUE)
        running.send(b"data")
        self.assertEqual(without_dates(running.read_until_closed()),
                         b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n" + DATED + b"\r\n")
        self.assertEqual(running.wait(), 0)
        self.assertEqual(origin.received, at(origin, self.FORWARDED) + b"data")

    def test_early_final_response_ends_the_request(self):
        refusal = b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"
        origin, running, received = self.start([refusal])
        self.assertEqual(without_dates(received), b"HTTP/1.1 417 Expectation Failed\r\n"
                         b"Content-Length: 0\r\n" + DATED + b"\r\n")
        self.assertEqual(running.read_until_closed(5), b"")
        self.assertEqual(running.wait(5), 0)
        self.assertTrue(origin.wait_closed(5))
        self.assertEqual(origin.received, at(origin, self.FORWARDED))


BLOCKS = b"".join(bytes([65 + i]) * 10000 for i in range(6))
PAUSE = harness.SHORT_IDLE_SECONDS * 0.4  # six pauses outlast the watchdog twice over
STEADY_DOWNLOAD = [b"HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n"] + [
    step for at in range(0, len(BLOCKS), 10000) for step in (PAUSE, BLOCKS[at:at + 10000])]
HEAD_OF_10 = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"


class SteadyBodies(harness.RowTest):
    """Bodies that keep moving re-arm the watchdog in both directions (with
    the short-watchdog build)."""

    ROWS = [
        Row("steady upload", POST + b"Content-Length: 60000\r\n\r\n",
            answer(Expect(BLOCKS[-10000:]), NO_CONTENT, hold=15), RELAYED_NO_CONTENT, 0,
            client=harness.Sends(BLOCKS, piece=10000, pause=PAUSE, tcp=False),
            origin_gets=origin_head(b"POST / HTTP/1.1", b"Content-Length: 60000\r\n") + BLOCKS,
            wall=20, short=True),
        Row("steady download", GET,
            answer(*STEADY_DOWNLOAD, hold=15),
            ends_with(DATED + b"\r\n" + BLOCKS), 0, wall=20, short=True),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class Stalls(harness.RowTest):
    """A body or head that stalls ends in the 408 reply, or, once the client
    has part of the response, in nothing more (with the short-watchdog build)."""

    ROWS = [
        Row("stalled request body", POST + b"Content-Length: 10\r\n\r\nabc",
            answer(Expect(b"never"), hold=15), harness.TIMEOUT, 1, wall=15, short=True),
        Row("stalled while waiting for 100 Continue",
            POST + b"Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
            answer(Expect(b"never"), hold=15), harness.TIMEOUT, 1, wall=15, short=True),
        # The request has gone: the origin may have acted on it.
        Row("stalled response head", POST + b"\r\n", answer(hold=15), harness.ORIGIN_TIMEOUT, 1,
            wall=15, short=True),
        # Once the client has part of the response, nothing may follow it.
        Row("stalled response body", GET, answer(HEAD_OF_10 + b"\r\nabc", hold=15),
            HEAD_OF_10 + DATED + b"\r\nabc", 1, wall=15, short=True),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


class PeersThatGo(harness.PeerTest):
    """A client that has gone ends the relay at once, with status 0 and no
    SIGPIPE; an origin that goes mid-upload ends only the request."""

    def test_client_gone_mid_body(self):
        # The origin sends for as long as anyone reads: its first failed
        # send tells when the program let go of the connection.
        origin = self.origin([Expect(b"\r\n\r\n"), Send(b"HTTP/1.1 200 OK\r\n\r\n"),
                              Flood(b"x" * 16384, 1 << 40, seconds=10)])
        running = self.running()
        running.send(request_line(origin) + b"\r\n")
        received = bytearray()
        harness.read_for(running.client, received, 5.0, lambda r: len(r) > 100000)
        running.client.close()
        closed = time.monotonic()
        self.assertEqual(running.process.wait(5), 0)
        self.assertTrue(origin.wait_done(10))
        failed = origin.first.failed_at()
        self.assertIsNotNone(failed, "the origin was still read after the client left")
        self.assertLess(failed - closed, 5)

    def test_origin_gone_mid_upload(self):
        origin = self.origin([Expect(b"\r\n\r\n"), Reset()])
        running = self.running()
        running.send(request_line(origin, b"PUT") + b"Content-Length: 50000000\r\n\r\n")

        finished = threading.Event()

        def upload():
            # Far more than the origin's buffers take, until the client has
            # its answer: the program's lingering close must not outlast it.
            with contextlib.suppress(OSError):
                for _ in range(500):
                    if finished.is_set():
                        return
                    running.client.sendall(b"u" * 100000)

        uploader = threading.Thread(target=upload, daemon=True)
        uploader.start()
        self.assertRegex(running.read_until_closed(15),
                         harness.error_reply_pattern(*harness.NO_RESPONSE))
        finished.set()
        uploader.join(10)
        running.shut_write()
        self.assertEqual(running.wait(10), 1)
        running.client.close()
        uploader.join(10)


class RealPeers(unittest.TestCase):
    """curl through the program under systemd-socket-activate, against
    Python's http.server, which keeps its connections open (HTTP/1.1)."""

    PAGE = b"<p>hello through the proxy</p>\n"

    @classmethod
    def setUpClass(cls):
        harness.require("curl")
        cls.directory = tempfile.mkdtemp(prefix="wickerferry-origin-")
        cls.addClassCleanup(shutil.rmtree, cls.directory, True)
        cls.big = os.urandom(5 * 1024 * 1024 + 17)
        cls.origin = harness.WebOrigin(cls.directory)
        cls.addClassCleanup(cls.origin.close)
        cls.origin.put_file("index.html", cls.PAGE)
        cls.origin.put_file("big.bin", cls.big)
        cls.proxy = harness.SocketActivated()
        cls.addClassCleanup(cls.proxy.close)

    def curl(self, *arguments, path="/", data=None):
        done = harness.curl(self.proxy.proxy_url, self.origin.url(path), *arguments, data=data,
                            seconds=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_get_page(self):
        self.assertEqual(self.curl(path="/index.html").stdout, self.PAGE)

    def test_get_big_file(self):
        body = self.curl(path="/big.bin").stdout
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(self.big).hexdigest())

    def test_head(self):
        done = self.curl("-I", path="/big.bin")
        self.assertIn(b"Content-Length: %d\r\n" % len(self.big), done.stdout)
        self.assertTrue(done.stdout.endswith(ADDED + b"\r\n"), done.stdout)

    def test_post(self):
        body = b"name=value&other=1"
        done = self.curl("--data-binary", "@-", "-D", "-", path="/form", data=body)
        self.assertIn(b"\r\nX-Body-Sha256: %s\r\n" % hashlib.sha256(body).hexdigest().encode(),
                      done.stdout)

    def test_put_waits_for_100_continue(self):
        # curl asks for 100 Continue above 1 MiB; told to wait for it 60 s,
        # it finishes in time only if the interim response is relayed at once.
        upload = os.path.join(self.directory, "big.bin")
        done = self.curl("-v", "--expect100-timeout", "60", "-T", upload, path="/upload")
        self.assertIn(b"> Expect: 100-continue", done.stderr)
        self.assertIn(b"< HTTP/1.1 100 Continue", done.stderr)
        self.assertIn(b"< X-Body-Sha256: %s" % hashlib.sha256(self.big).hexdigest().encode(),
                      done.stderr)


if __name__ == "__main__":
    unittest.main()
