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


class RequestForwarding(harness.PeerTest):
    """What the origin receives: the request line rewritten to the path, the
    header block unchanged less Proxy-Authorization, the body as framed."""

    CASES = [
        # name, request line fields, rest of the request, what follows the request line at the origin
        ("bare LF line, lower-case method", (b"get", b"/a?b=c", b"HTTP/1.1", b"\n"),
         b"Accept: */*\n\n", b"Accept: */*\n\n"),
        ("nothing added, Connection kept", (b"GET", b"/", b"HTTP/1.0", b"\r\n"),
         b"Connection: keep-alive\r\n\r\n", b"Connection: keep-alive\r\n\r\n"),
        ("Proxy-Authorization dropped", (b"GET", b"/", b"HTTP/1.1", b"\r\n"),
         b"Host: h\r\nProxy-Authorization: Basic dTpw\r\nproxy-authorization : x\r\n"
         b"\tfolded\r\nX-Proxy-Authorization: kept\r\n\r\n",
         b"Host: h\r\nX-Proxy-Authorization: kept\r\n\r\n"),
        ("body of its Content-Length, no more", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Content-Length: 5\r\n\r\nhelloEXTRA", b"Content-Length: 5\r\n\r\nhello"),
        ("Content-Length without blank, plus sign, last counts",
         (b"PUT", b"/", b"HTTP/1.1", b"\r\n"),
         b"content-length:+9\r\nCONTENT-LENGTH: 3\r\n\r\nabcdef",
         b"content-length:+9\r\nCONTENT-LENGTH: 3\r\n\r\nabc"),
        ("Content-Length 0", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Content-Length: 0\r\n\r\nabc", b"Content-Length: 0\r\n\r\n"),
        ("negative Content-Length", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Content-Length: -1\r\n\r\nabc", b"Content-Length: -1\r\n\r\n"),
        ("blank before the name is no Content-Length", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"X: y\r\n Content-Length: 3\r\n\r\nabc", b"X: y\r\n Content-Length: 3\r\n\r\n"),
        ("bare LF terminator", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Content-Length: 2\n\nokEXTRA", b"Content-Length: 2\n\nok"),
        ("chunked body to its last chunk and trailers", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nEXTRA",
         b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"),
        ("Transfer-Encoding decides over Content-Length", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Content-Length: 100\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n0\r\n\r\nEXTRA",
         b"Content-Length: 100\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n0\r\n\r\n"),
        ("other last coding: no body taken", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Transfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\nabc",
         b"Transfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\n"),
        ("broken chunk ends the body where it breaks", (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n0\r\n\r\n",
         b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"),
        ("long line: a lone LF piece does not end the block",
         (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"X-Long: " + b"a" * 9990 + b"\r\nContent-Length: 2\r\n\r\nokEXTRA",
         b"X-Long: " + b"a" * 9990 + b"\r\nContent-Length: 2\r\n\r\nok"),
        ("long line: a continued piece is no Content-Length",
         (b"POST", b"/", b"HTTP/1.1", b"\r\n"),
         b"X-Long: " + b"a" * 9991 + b"Content-Length: 3\r\n\r\nabc",
         b"X-Long: " + b"a" * 9991 + b"Content-Length: 3\r\n\r\n"),
    ]

    def test_forwarded_bytes(self):
        for name, (method, path, protocol, end), rest, forwarded in self.CASES:
            with self.subTest(name):
                expected = method + b" " + path + b" " + protocol + b"\r\n" + forwarded
                origin = self.origin(respond(NO_CONTENT, request=len(expected)))
                line = request_line(origin, method, path, protocol, end)
                result = harness.exchange(line + rest, shut_write=False)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.output, NO_CONTENT[:-2] + ADDED + b"\r\n")
                self.assertTrue(origin.wait_closed(5))
                self.assertEqual(origin.received, expected)

    def test_client_that_closes_early(self):
        # No header block at all, then a body cut short: the origin gets what
        # came, the block closed, and the answer still reaches the client.
        answer = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"
        for name, rest, forwarded in [
            ("no header block", b"", b"\r\n"),
            ("line cut short", b"Host: h", b"Host: h\r\n\r\n"),
            ("body cut short", b"Content-Length: 10\r\n\r\nabc", b"Content-Length: 10\r\n\r\nabc"),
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


class ResponseRelay(harness.PeerTest):
    """What the client receives: the origin's block with the added line, and
    the body as the response frames it. The origin keeps its connection open
    unless the script closes it, so a relay that waited for its end instead of
    the framing's would not exit in time."""

    HEAD200 = b"HTTP/1.1 200 OK\r\n"
    CASES = [
        # name, method, origin's script, what the client receives
        ("Content-Length body, no more", b"GET",
         [HEAD200 + b"Content-Length: 5\r\n\r\nhelloEXTRA"],
         HEAD200 + b"Content-Length: 5\r\n" + ADDED + b"\r\nhello"),
        ("origin's own Connection line kept", b"GET",
         [HEAD200 + b"Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"],
         HEAD200 + b"Connection: keep-alive\r\nContent-Length: 0\r\n" + ADDED + b"\r\n"),
        ("bare LF terminator", b"GET", [b"HTTP/1.0 200 OK\nContent-Length: 2\n\nhi"],
         b"HTTP/1.0 200 OK\nContent-Length: 2\n" + ADDED + b"\nhi"),
        ("head in any case", b"head", [HEAD200 + b"Content-Length: 5\r\n\r\nhello"],
         HEAD200 + b"Content-Length: 5\r\n" + ADDED + b"\r\n"),
        ("304", b"GET", [b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello"],
         b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n" + ADDED + b"\r\n"),
        ("204 without Content-Length", b"GET", [b"HTTP/1.1 204 No Content\r\n\r\nhello"],
         b"HTTP/1.1 204 No Content\r\n" + ADDED + b"\r\n"),
        ("two spaces before the status", b"GET", [b"HTTP/1.1  204\r\n\r\nhello"],
         b"HTTP/1.1  204\r\n" + ADDED + b"\r\n"),
        ("Content-Length 0", b"GET", [HEAD200 + b"Content-Length: 0\r\n\r\nhello"],
         HEAD200 + b"Content-Length: 0\r\n" + ADDED + b"\r\n"),
        ("Content-Length -2", b"GET", [HEAD200 + b"Content-Length: -2\r\n\r\nhello"],
         HEAD200 + b"Content-Length: -2\r\n" + ADDED + b"\r\n"),
        ("no Content-Length: to the end", b"GET", [HEAD200 + b"\r\nall", 0.2, b" of it", SHUT],
         HEAD200 + ADDED + b"\r\nall of it"),
        ("Content-Length -1: to the end", b"GET",
         [HEAD200 + b"Content-Length: -1\r\n\r\nall", SHUT],
         HEAD200 + b"Content-Length: -1\r\n" + ADDED + b"\r\nall"),
        ("tab after the protocol: no status, to the end", b"GET",
         [b"HTTP/1.1\t204 No Content\r\n\r\nbody", SHUT],
         b"HTTP/1.1\t204 No Content\r\n" + ADDED + b"\r\nbody"),
        ("chunked, origin stays open", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0.3,
          b"0\r\nX-Sum: 5\r\n\r\nEXTRA"],
         HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED
         + b"\r\n5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n"),
        ("chunked decides over Content-Length", b"GET",
         [HEAD200 + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"],
         HEAD200 + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n" + ADDED
         + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
        ("other coding over Content-Length: to the end", b"GET",
         [HEAD200 + b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd", SHUT],
         HEAD200 + b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n" + ADDED + b"\r\nabcd"),
        ("broken chunk ends the body", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcXX"],
         HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n3\r\nabc"),
        ("chunk size overflow ends the body", b"GET",
         [HEAD200 + b"Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"],
         HEAD200 + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n1000000000000000"),
        ("interim responses relayed unchanged", b"GET",
         [b"HTTP/1.1 100 Continue\r\n\r\n", 0.2,
          b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + HEAD200
          + b"Content-Length: 2\r\n\r\nok"],
         b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         + HEAD200 + b"Content-Length: 2\r\n" + ADDED + b"\r\nok"),
        ("101 is final, without body", b"GET",
         [b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes"],
         b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n" + ADDED + b"\r\n"),
        ("origin closes inside a line", b"GET", [HEAD200 + b"X-Cut", SHUT],
         HEAD200 + b"X-Cut\r\n" + ADDED + b"\r\n"),
        ("long line: the added line goes before the real end", b"GET",
         [HEAD200 + b"X: " + b"a" * 9995 + b"\r\nContent-Length: 2\r\n\r\nok"],
         HEAD200 + b"X: " + b"a" * 9995 + b"\r\nContent-Length: 2\r\n" + ADDED + b"\r\nok"),
    ]

    def test_client_receives(self):
        for name, method, script, expected in self.CASES:
            with self.subTest(name):
                origin = self.origin(respond(*script))
                result = harness.exchange(request_line(origin, method) + b"\r\n", timeout=8)
                self.assertEqual(result.output, expected)
                self.assertEqual(result.status, 0)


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
        self.assertTrue(origin.received.endswith(b"Content-Length: 4\r\n\r\ndata"))

    def test_early_final_response_ends_the_request(self):
        refusal = b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"
        origin, running, received = self.start([refusal])
        self.assertEqual(bytes(received),
                         b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n" + ADDED + b"\r\n")
        self.assertEqual(running.read_until_closed(5), b"")
        self.assertEqual(running.wait(5), 0)
        self.assertTrue(origin.wait_closed(5))
        self.assertTrue(origin.received.endswith(b"Content-Length: 4\r\n\r\n"))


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

    def test_stalls_end_in_408(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"
        for name, script, rest, before in [
            ("request body", [Expect(b"never")], b"Content-Length: 10\r\n\r\nabc", b""),
            ("waiting for 100 Continue", [Expect(b"never")],
             b"Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", b""),
            ("response head", [], b"\r\n", b""),
        ]:
            with self.subTest(name):
                origin = self.origin(respond(*script))
                result = harness.exchange(request_line(origin, b"POST") + rest,
                                          harness.SHORT_PROGRAM, timeout=15)
                self.assertEqual(result.status, 1)
                self.assertTrue(result.output.startswith(before + b"HTTP/1.0 408 Request Timeout\r\n"),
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
