"""The HTTP exchange, byte for byte: the built program between a client of the
test and a scripted origin on 127.0.0.1, then between curl and Python's
http.server."""

import contextlib
import hashlib
import os
import shutil
import tempfile
import threading
import time
import unittest

import harness
from harness import ADDED, Expect, Flood, Hold, Pause, Reset, Send, ShutWrite

SHUT = ShutWrite()


def respond(*steps, request=None):
    """An origin's script: it reads the request (`request` bytes of it, or up
    to the end of its header block), plays `steps` (bytes are sent, numbers
    are pauses), then keeps its connection open, still recording, until the
    proxy closes it."""
    read = Expect(count=request) if request is not None else Expect(b"\r\n\r\n")
    played = [Send(step) if isinstance(step, bytes) else
              Pause(step) if isinstance(step, (int, float)) else step for step in steps]
    return [read, *played, Hold(15.0)]


def request_line(origin, method=b"GET", path=b"/", protocol=b"HTTP/1.1", end=b"\r\n"):
    return b"%s %s %s%s" % (method, origin.url(path), protocol, end)


NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"


class RequestForwarding(harness.PeerTest, harness.ReplyCheck):
    """What the origin receives: the request line rewritten to the path, the
    header block as the intermediary rules rewrite it, the body as framed; or,
    for a request the rules refuse, nothing at all, and the client the reply."""

    POST = (b"POST", b"/", b"HTTP/1.1", b"\r\n")
    CASES = [
        # name, request line fields, rest of the request, then what follows
        # the request line at the origin, or the reply (the origin gets nothing)
        ("bare LF lines end in CR LF, lower-case method", (b"get", b"/a?b=c", b"HTTP/1.1", b"\n"),
         b"Accept: */*\nX: y\r\n\n", b"Accept: */*\r\nX: y\r\n" + ADDED + b"\r\n"),
        ("hop-by-hop fields removed, one close added", (b"GET", b"/", b"HTTP/1.0", b"\r\n"),
         b"Connection: keep-alive, X-Hop\r\nProxy-Connection: keep-alive\r\nKeep-Alive: 300\r\n"
         b"Host: h\r\nx-hop: 1\r\nX-Kept: 2\r\n\r\n",
         b"Host: h\r\nX-Kept: 2\r\n" + ADDED + b"\r\n"),
        ("framing fields are never named away", POST,
         b"Connection: Content-Length\r\nContent-Length: 2\r\n\r\nok",
         b"Content-Length: 2\r\n" + ADDED + b"\r\nok"),
        ("Proxy-Authorization removed", (b"GET", b"/", b"HTTP/1.1", b"\r\n"),
         b"Host: h\r\nProxy-Authorization: Basic dTpw\r\n\tfolded\r\n"
         b"X-Proxy-Authorization: kept\r\n\r\n",
         b"Host: h\r\nX-Proxy-Authorization: kept\r\n" + ADDED + b"\r\n"),
        ("body of its Content-Length, no more", POST,
         b"Content-Length: 5\r\n\r\nhelloEXTRA", b"Content-Length: 5\r\n" + ADDED + b"\r\nhello"),
        ("identical lengths forwarded as one line", POST,
         b"Content-Length: 3\r\ncontent-length: 3\r\n\r\nabcdef",
         b"Content-Length: 3\r\n" + ADDED + b"\r\nabc"),
        ("a list of one length written once", POST,
         b"Content-Length: 3, 3\r\n\r\nabcdef", b"Content-Length: 3\r\n" + ADDED + b"\r\nabc"),
        ("Content-Length 0", POST, b"Content-Length: 0\r\n\r\nabc",
         b"Content-Length: 0\r\n" + ADDED + b"\r\n"),
        ("bare LF terminator", POST, b"Content-Length: 2\n\nokEXTRA",
         b"Content-Length: 2\r\n" + ADDED + b"\r\nok"),
        ("chunked body to its last chunk and trailers", POST,
         b"Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nEXTRA",
         b"Transfer-Encoding: chunked\r\n" + ADDED
         + b"\r\n5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"),
        ("Content-Length removed beside chunked: no hidden request", POST,
         b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"0\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n",
         b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n0\r\n\r\n"),
        ("codings on two lines, last chunked", POST,
         b"Transfer-Encoding: gzip\r\ncontent-length: +9\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
         b"0\r\n\r\n",
         b"Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n" + ADDED + b"\r\n0\r\n\r\n"),
        ("obs-fold and bare CR become SP", POST,
         b"X-Folded: a\r\n  b\r\n\tc\r\nX-Cr: d\re\r\nContent-Length: 0\r\n\r\n",
         b"X-Folded: a b c\r\nX-Cr: d e\r\nContent-Length: 0\r\n" + ADDED + b"\r\n"),
        ("a folded coding is read whole", POST,
         b"Transfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n",
         b"Transfer-Encoding: gzip, chunked\r\n" + ADDED + b"\r\n0\r\n\r\n"),
        ("a line longer than any line buffer", POST,
         b"X-Long: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n\r\nokEXTRA",
         b"X-Long: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n" + ADDED + b"\r\nok"),
        ("a block of 64 KiB fits", (b"GET", b"/", b"HTTP/1.1", b"\r\n"),
         b"X: " + b"a" * (65536 - 7) + b"\r\n\r\n",
         b"X: " + b"a" * (65536 - 7) + b"\r\n" + ADDED + b"\r\n"),
        # Refused.
        ("Transfer-Encoding in an HTTP/1.0 request", (b"POST", b"/", b"HTTP/1.0", b"\r\n"),
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", harness.BAD_HEADER),
        ("chunked not the last coding", POST,
         b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", harness.BAD_HEADER),
        ("a coding other than chunked", POST,
         b"Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc", harness.BAD_HEADER),
        ("two different lengths", POST,
         b"Content-Length: 4\r\nContent-Length: 10\r\n\r\nabcd", harness.BAD_HEADER),
        ("a signed length", POST, b"Content-Length: +4\r\n\r\nabcd", harness.BAD_HEADER),
        ("a list of different lengths", POST, b"Content-Length: 4, 5\r\n\r\nabcd",
         harness.BAD_HEADER),
        ("a negative length", POST, b"Content-Length: -1\r\n\r\n", harness.BAD_HEADER),
        ("white space before the colon", POST, b"Content-Length : 3\r\n\r\nabc",
         harness.BAD_HEADER),
        ("a blank first line", POST, b" Content-Length: 3\r\n\r\nabc", harness.BAD_HEADER),
        ("a line without colon", (b"GET", b"/", b"HTTP/1.1", b"\r\n"),
         b"Host: h\r\nnonsense\r\n\r\n", harness.BAD_HEADER),
        ("a NUL", (b"GET", b"/", b"HTTP/1.1", b"\r\n"), b"X: a\0b\r\n\r\n",
         harness.BAD_HEADER),
        ("a control byte in a value", (b"GET", b"/", b"HTTP/1.1", b"\r\n"),
         b"X: a\x1b[31m\r\n\r\n", harness.BAD_HEADER),
        ("a block over 64 KiB", (b"GET", b"/", b"HTTP/1.1", b"\r\n"),
         b"X: " + b"a" * (65536 - 6) + b"\r\n\r\n", harness.HEADER_TOO_LONG),
    ]

    def test_forwarded_bytes(self):
        for name, (method, path, protocol, end), rest, outcome in self.CASES:
            with self.subTest(name):
                forwarded = isinstance(outcome, bytes)
                expected = method + b" " + path + b" " + protocol + b"\r\n" + (
                    outcome if forwarded else b"")
                origin = self.origin(respond(NO_CONTENT, request=len(expected) if forwarded else 1))
                line = request_line(origin, method, path, protocol, end)
                result = harness.exchange(line + rest, shut_write=False)
                if forwarded:
                    self.assertEqual(result.status, 0)
                    self.assertEqual(result.output, NO_CONTENT[:-2] + ADDED + b"\r\n")
                    self.assertTrue(origin.wait_closed(5))
                    self.assertEqual(origin.received, expected)
                else:
                    # A refused head is refused before the origin is connected.
                    self.assert_reply(result, outcome, line.split(b" ")[1])
                    self.assertEqual(origin.listener.received, [])

    def test_empty_path_becomes_slash(self):
        # The authority ends at "?" too, so the origin is still found.
        # The fragment is the client's: it is never sent.
        for after_port, path in [(b"?x=1", b"/?x=1"), (b"", b"/"), (b"?u:1@e/", b"/?u:1@e/"),
                                 (b"#frag", b"/"), (b"/a?b#c/d", b"/a?b")]:
            with self.subTest(after_port):
                origin = self.origin(respond(NO_CONTENT))
                url = b"http://127.0.0.1:%d%s" % (origin.port, after_port)
                result = harness.exchange(b"GET " + url + b" HTTP/1.1\r\n\r\n")
                self.assertEqual(result.status, 0)
                self.assertEqual(origin.received,
                                 b"GET " + path + b" HTTP/1.1\r\n" + ADDED + b"\r\n")

    def test_control_bytes_in_method_or_protocol(self):
        origin = self.origin(respond(NO_CONTENT, request=1))
        for name, line in [
            ("bare CR in the protocol", b"GET %s HTTP/1.1\rX-Injected: 1\r\n\r\n"),
            ("tab in the protocol", b"GET %s HTTP/1.1\tX\r\n\r\n"),
            ("control byte in the method", b"G\x01T %s HTTP/1.1\r\n\r\n"),
        ]:
            with self.subTest(name):
                result = harness.exchange(line % origin.url(b"/a"))
                self.assert_reply(result, harness.BAD_LINE)
        self.assertEqual(origin.listener.received, [])

    def test_broken_chunked_body(self):
        # The origin has what came before the break, then its connection
        # closes; the client gets the 400, and the origin's answer never.
        head = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + ADDED + b"\r\n"
        for name, body, sent in [
            ("bad size digit", b"3\r\nabc\r\nzz\r\n0\r\n\r\n", b"3\r\nabc\r\n"),
            ("size beyond 63 bits", b"8000000000000000\r\n", b"800000000000000"),
            ("data without its line end", b"3\r\nabcX\r\n0\r\n\r\n", b"3\r\nabc"),
            ("a bare LF in the framing", b"3\nabc\r\n0\r\n\r\n", b"3"),
            ("a blank before an extension", b"3 ;x\r\nabc\r\n0\r\n\r\n", b"3"),
        ]:
            with self.subTest(name):
                origin = self.origin(respond(NO_CONTENT, request=len(head + sent) + 1))
                line = request_line(origin, b"POST")
                result = harness.exchange(line + b"Transfer-Encoding: chunked\r\n\r\n" + body)
                self.assert_reply(result, harness.BAD_HEADER, line.split(b" ")[1])
                self.assertTrue(origin.wait_closed(5))
                self.assertEqual(origin.received, head + sent)

    def test_broken_chunked_body_after_an_interim_answer(self):
        # The client has the 100 Continue when its body breaks: no page may
        # follow it, the connection is reset, and the origin has no more.
        head = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + ADDED + b"\r\n"
        origin = self.origin(respond(b"HTTP/1.1 100 Continue\r\n\r\n"))
        running = self.running()
        running.send(request_line(origin, b"POST") + b"Transfer-Encoding: chunked\r\n\r\n")
        interim = bytearray()
        self.assertTrue(harness.recv_until(running.client, b"\r\n\r\n", interim, 5))
        running.send(b"3\r\nabc\r\nzz\r\n")
        output = bytes(interim) + running.read_until_closed(5)
        self.assertEqual(running.wait(), 1)
        self.assertEqual(output, b"HTTP/1.1 100 Continue\r\n\r\n")
        self.assertTrue(origin.wait_closed(5))
        self.assertEqual(origin.received, head + b"3\r\nabc\r\n")

    def test_client_that_closes_early(self):
        # A body cut short: the origin gets what came, and the answer still
        # reaches the client. (A head cut short is refused: test_bounds.)
        answer = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"
        for name, rest, forwarded in [
            ("body cut short", b"Content-Length: 10\r\n\r\nabc",
             b"Content-Length: 10\r\n" + ADDED + b"\r\nabc"),
        ]:
            with self.subTest(name):
                expected = b"POST / HTTP/1.0\r\n" + forwarded
                origin = self.origin(respond(answer, request=len(expected)))
                result = harness.exchange(
                    request_line(origin, b"POST", protocol=b"HTTP/1.0") + rest, shut_write=True)
                self.assertEqual(result.status, 0)
                self.assertEqual(origin.received, expected)
                self.assertEqual(result.output,
                                 b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n" + ADDED + b"\r\nhi")


class ResponseRelay(harness.PeerTest, harness.ReplyCheck):
    """What the client receives: the origin's block as the rules rewrite it,
    with the added line, and the body as the response frames it; or, for a
    block the rules refuse, the 502 reply. The origin keeps its connection open
    unless the script closes it, so a relay that waited for its end instead of
    the framing's would not exit in time."""

    HEAD200 = b"HTTP/1.1 200 OK\r\n"
    CASES = [
        # name, method, origin's script, what the client receives (bytes and exit
        # status 0, bytes and a status, or a reply)
        ("Content-Length body, no more", b"GET",
         [HEAD200 + b"Content-Length: 5\r\n\r\nhelloEXTRA"],
         HEAD200 + b"Content-Length: 5\r\n" + ADDED + b"\r\nhello"),
        ("hop-by-hop fields removed", b"GET",
         [HEAD200 + b"Connection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\nX-Hop: 1\r\n"
          b"Proxy-Connection: x\r\nContent-Length: 0\r\nProxy-Authenticate: Basic\r\n\r\n"],
         HEAD200 + b"Content-Length: 0\r\nProxy-Authenticate: Basic\r\n" + ADDED + b"\r\n"),
        ("identical lengths as one line", b"GET",
         [HEAD200 + b"Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nokEXTRA"],
         HEAD200 + b"Content-Length: 2\r\n" + ADDED + b"\r\nok"),
        ("obs-fold and bare CR become SP", b"GET",
         [b"HTTP/1.1 200 OK\rX-Split: 1\r\nX-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n"],
         b"HTTP/1.1 200 OK X-Split: 1\r\nX-Folded: a b\r\nContent-Length: 0\r\n" + ADDED
         + b"\r\n"),
        ("bare LF lines end in CR LF", b"GET", [b"HTTP/1.0 200 OK\nContent-Length: 2\n\nhi"],
         b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n" + ADDED + b"\r\nhi"),
        ("HEAD: no body", b"HEAD", [HEAD200 + b"Content-Length: 5\r\n\r\nhello"],
         HEAD200 + b"Content-Length: 5\r\n" + ADDED + b"\r\n"),
        ("methods are case-sensitive: head is not HEAD", b"head",
         [HEAD200 + b"Content-Length: 5\r\n\r\nhello"],
         HEAD200 + b"Content-Length: 5\r\n" + ADDED + b"\r\nhello"),
        ("304", b"GET", [b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello"],
         b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n" + ADDED + b"\r\n"),
        ("204 without Content-Length", b"GET", [b"HTTP/1.1 204 No Content\r\n\r\nhello"],
         b"HTTP/1.1 204 No Content\r\n" + ADDED + b"\r\n"),
        ("Content-Length 0", b"GET", [HEAD200 + b"Content-Length: 0\r\n\r\nhello"],
         HEAD200 + b"Content-Length: 0\r\n" + ADDED + b"\r\n"),

        ("no Content-Length: to the end", b"GET", [HEAD200 + b"\r\nall", 0.2, b" of it", SHUT],
         HEAD200 + ADDED + b"\r\nall of it"),

        ("chunked, origin stays open", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0.3,
          b"0\r\nX-Sum: 5\r\n\r\nEXTRA"],
         HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED
         + b"\r\n5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n"),
        ("chunked decides, Content-Length removed", b"GET",
         [HEAD200 + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"],
         HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
        ("other coding, Content-Length removed: to the end", b"GET",
         [HEAD200 + b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd", SHUT],
         HEAD200 + b"Transfer-Encoding: gzip\r\n" + ADDED + b"\r\nabcd"),
        # A chunked body whose framing breaks is cut: the bytes before the
        # break, then a reset.
        ("broken chunk cuts the body", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcXX"],
         (HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n3\r\nabc", 1)),
        ("chunk size overflow cuts the body", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"],
         (HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n1000000000000000", 1)),
        ("interim responses relayed by the same rules", b"GET",
         [b"HTTP/1.1 100 Continue\r\nConnection: x\r\n\r\n", 0.2,
          b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + HEAD200
          + b"Content-Length: 2\r\n\r\nok"],
         b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         + HEAD200 + b"Content-Length: 2\r\n" + ADDED + b"\r\nok"),
        # The client has part of a response: no page may follow, a reset ends it.
        ("a refused block after an interim one resets the connection", b"GET",
         [b"HTTP/1.1 100 Continue\r\n\r\n" + HEAD200 + b"Content-Length: 1, 2\r\n\r\nok"],
         (b"HTTP/1.1 100 Continue\r\n\r\n", 1)),
        ("a Content-Length body cut by the origin's clean end", b"GET",
         [HEAD200 + b"Content-Length: 10\r\n\r\nhello", SHUT],
         (HEAD200 + b"Content-Length: 10\r\n" + ADDED + b"\r\nhello", 1)),
        ("a chunked body cut by the origin's clean end before its last chunk", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", SHUT],
         (HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n5\r\nhello\r\n", 1)),
        ("101 is final, without body", b"GET",
         [b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes"],
         b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n" + ADDED + b"\r\n"),
        ("origin closes without a word", b"GET", [SHUT], harness.NO_RESPONSE),
        ("origin closes inside a line", b"GET", [HEAD200 + b"X-Cut: 1", SHUT],
         harness.BAD_RESPONSE),
        ("a line longer than any line buffer", b"GET",
         [HEAD200 + b"X: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n\r\nok"],
         HEAD200 + b"X: " + b"a" * 30000 + b"\r\nContent-Length: 2\r\n" + ADDED + b"\r\nok"),
        # Refused.
        ("two different lengths", b"GET",
         [HEAD200 + b"Content-Length: 2\r\nContent-Length: 20\r\n\r\nok"], harness.BAD_RESPONSE),
        ("a signed length", b"GET", [HEAD200 + b"Content-Length: +2\r\n\r\nok"],
         harness.BAD_RESPONSE),
        ("a negative length", b"GET", [HEAD200 + b"Content-Length: -1\r\n\r\nok"],
         harness.BAD_RESPONSE),
        ("white space before the colon", b"GET",
         [HEAD200 + b"Content-Length : 2\r\n\r\nok"], harness.BAD_RESPONSE),
        ("a line without colon", b"GET", [HEAD200 + b"X-Cut", SHUT], harness.BAD_RESPONSE),
        ("a fold right after the status line", b"GET", [HEAD200 + b" X: 1\r\n\r\n"],
         harness.BAD_RESPONSE),
        ("an empty line for a status line", b"GET", [b"\r\nContent-Length: 0\r\n\r\n"],
         harness.BAD_RESPONSE),
        ("a NUL", b"GET", [HEAD200 + b"X: \0\r\n\r\n"], harness.BAD_RESPONSE),
        # A status line is HTTP/d.d, one SP, three digits, then SP or its end.
        ("two spaces before the status", b"GET", [b"HTTP/1.1  204\r\n\r\nhello"],
         harness.BAD_RESPONSE),
        ("a signed status", b"GET", [b"HTTP/1.1 +204 OK\r\n\r\nhello"], harness.BAD_RESPONSE),
        ("a tab after the protocol", b"GET", [b"HTTP/1.1\t204 No Content\r\n\r\nbody", SHUT],
         harness.BAD_RESPONSE),
        ("letters after the status digits", b"GET",
         [b"HTTP/1.1 100x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"],
         harness.BAD_RESPONSE),
        ("a loose status line after an interim one resets the connection", b"GET",
         [b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2000 OK\r\n\r\n"],
         (b"HTTP/1.1 100 Continue\r\n\r\n", 1)),
        ("a block over 64 KiB", b"GET", [HEAD200 + b"X: " + b"a" * 65536 + b"\r\n\r\n"],
         harness.BAD_RESPONSE),
    ]

    def test_client_receives(self):
        for name, method, script, expected in self.CASES:
            with self.subTest(name):
                origin = self.origin(respond(*script))
                line = request_line(origin, method)
                result = harness.exchange(line + b"\r\n", timeout=8)
                if isinstance(expected, harness.Reply):
                    self.assert_reply(result, expected, line.split(b" ")[1])
                    continue
                if isinstance(expected, bytes):
                    expected = (expected, 0)
                self.assertEqual((result.output, result.status), expected)


class Streaming(harness.PeerTest):
    """Bytes are passed on as they arrive, not when a buffer fills."""

    def test_response_body_reaches_client_while_origin_pauses(self):
        for name, head, first, rest in [
            ("Content-Length", b"Content-Length: 12\r\n", b"data: 1\n\n", b"end"),
            ("chunked", b"Transfer-Encoding: chunked\r\n", b"9\r\ndata: 1\n\n\r\n", b"0\r\n\r\n"),
            ("to the end", b"", b"data: 1\n\n", SHUT),
        ]:
            with self.subTest(name):
                origin = self.origin(respond(b"HTTP/1.1 200 OK\r\n" + head + b"\r\n" + first, 3.0,
                                             rest))
                running = self.running()
                running.send(request_line(origin) + b"\r\n")
                received = bytearray()
                harness.read_for(running.client, received, 2.0, lambda r: r.endswith(first))
                self.assertTrue(received.endswith(first), received)
                self.assertFalse(origin.first.closed.is_set())
                running.read_until_closed()
                self.assertEqual(running.wait(), 0)

    def test_request_body_reaches_origin_while_client_pauses(self):
        origin = self.origin(respond(Expect(b"end"), NO_CONTENT))
        running = self.running()
        head = request_line(origin, b"POST") + b"Content-Length: 8\r\n\r\n"
        running.send(head + b"part1")
        deadline = time.monotonic() + 2
        while not origin.received.endswith(b"part1") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(origin.received.endswith(b"part1"), origin.received[-40:])
        running.send(b"end")
        self.assertEqual(running.read_until_closed(), NO_CONTENT[:-2] + ADDED + b"\r\n")
        self.assertEqual(running.wait(), 0)
        self.assertTrue(origin.received.endswith(b"\r\n\r\npart1end"))


class ExpectContinue(harness.PeerTest):
    """A client that waits for 100 Continue before its body gets the origin's
    interim response, or its early final one, while it waits."""

    def start(self, script):
        origin = self.origin(respond(*script))
        running = self.running()
        running.send(request_line(origin, b"PUT", b"/up")
                     + b"Expect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        received = bytearray()
        harness.read_for(running.client, received, 3.0, lambda r: b"\r\n\r\n" in r)
        return origin, running, received

    def test_body_follows_the_interim_response(self):
        final = b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
        origin, running, received = self.start(
            [b"HTTP/1.1 100 Continue\r\n\r\n", Expect(b"data"), final])
        self.assertEqual(bytes(received), b"HTTP/1.1 100 Continue\r\n\r\n")
        running.send(b"data")
        self.assertEqual(running.read_until_closed(),
                         b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n" + ADDED + b"\r\n")
        self.assertEqual(running.wait(), 0)
        self.assertTrue(origin.received.endswith(b"Content-Length: 4\r\n" + ADDED + b"\r\ndata"))

    def test_early_final_response_ends_the_request(self):
        refusal = b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"
        origin, running, received = self.start([refusal])
        self.assertEqual(bytes(received),
                         b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n" + ADDED + b"\r\n")
        self.assertEqual(running.read_until_closed(5), b"")
        self.assertEqual(running.wait(5), 0)
        self.assertTrue(origin.wait_closed(5))
        self.assertTrue(origin.received.endswith(b"Content-Length: 4\r\n" + ADDED + b"\r\n"))


class Watchdog(harness.PeerTest):
    """Bodies that keep moving re-arm the watchdog in both directions; one
    that stalls ends in the 408 reply (with the short-watchdog build)."""

    BLOCKS = [bytes([65 + i]) * 10000 for i in range(6)]
    PAUSE = harness.SHORT_IDLE_SECONDS * 0.4  # six pauses outlast the watchdog twice over

    def test_steady_upload_is_not_cut(self):
        origin = self.origin(respond(Expect(self.BLOCKS[-1]), NO_CONTENT))
        running = self.running(harness.SHORT_PROGRAM)
        running.send(request_line(origin, b"POST") + b"Content-Length: 60000\r\n\r\n")
        for block in self.BLOCKS:
            time.sleep(self.PAUSE)
            running.send(block)
        self.assertEqual(running.read_until_closed(), NO_CONTENT[:-2] + ADDED + b"\r\n")
        self.assertEqual(running.wait(), 0)
        self.assertTrue(origin.received.endswith(b"\r\n\r\n" + b"".join(self.BLOCKS)))

    def test_steady_download_is_not_cut(self):
        script = [b"HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n"]
        for block in self.BLOCKS:
            script += [self.PAUSE, block]
        origin = self.origin(respond(*script))
        result = harness.exchange(request_line(origin) + b"\r\n", harness.SHORT_PROGRAM, timeout=20)
        self.assertEqual(result.status, 0)
        self.assertTrue(result.output.endswith(ADDED + b"\r\n" + b"".join(self.BLOCKS)))

    def test_stalls_end_in_408_or_504(self):
        # The 408 while the client's request is unfinished; the 504 once the
        # request has gone and the origin keeps its answer.
        for name, script, rest, reply in [
            ("request body", [Expect(b"never")], b"Content-Length: 10\r\n\r\nabc",
             b"408 Request Timeout"),
            ("waiting for 100 Continue", [Expect(b"never")],
             b"Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", b"408 Request Timeout"),
            ("response head", [], b"\r\n", b"504 Gateway Timeout"),
        ]:
            with self.subTest(name):
                origin = self.origin(respond(*script))
                result = harness.exchange(request_line(origin, b"POST") + rest,
                                          harness.SHORT_PROGRAM, timeout=15)
                self.assertEqual(result.status, 1)
                self.assertTrue(result.output.startswith(b"HTTP/1.0 " + reply + b"\r\n"),
                                result.output[:200])

    def test_stalled_body_ends_without_a_reply(self):
        # Once the client has part of the response, nothing may follow it.
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"
        origin = self.origin(respond(head + b"\r\nabc"))
        result = harness.exchange(request_line(origin) + b"\r\n", harness.SHORT_PROGRAM,
                                  timeout=15)
        self.assertEqual(result.output, head + ADDED + b"\r\nabc")
        self.assertEqual(result.status, 1)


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
