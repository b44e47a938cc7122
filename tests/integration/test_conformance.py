"""The program as an HTTP/1.1 forwarding proxy, requirement by requirement
(RFC 9110, RFC 9112), one table per direction.

A request row names the section, what the client sends (ORIGIN stands for
the scripted origin's host and port), and either the exact bytes the origin
receives or the reply the client gets, with the exit status; a refused
request reaches the origin as no byte. A response row names the section,
what the origin answers, and the exact bytes the client receives, the
proxy's own Date value written as DATE; a connection that the program resets
ends in RESET.
"""

import collections
import contextlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Expect, Hold, Send, ShutWrite

RESET = harness.RESET
CLOSE = b"Connection: close\r\n"
VIA = harness.VIA
ENDS = harness.ADDED + b"\r\n"  # what ends every forwarded request head
DATED = harness.DATED + b"\r\n"  # ... and every response head without a Date
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
VERSION = harness.VERSION_NOT_SUPPORTED


def read_to_end(sock, seconds=15):
    """Everything until the peer closes, RESET appended if it reset."""
    return harness.read_until_closed(sock, seconds, mark_reset=True)


def run(test, request, origin=None, program=None, **options):
    """Sends `request` over a TCP connection, as a super-server would pass
    it, and returns what came back and the exit status."""
    running = test.running(program, pair=harness.tcp_pair, **options)
    if origin is not None:
        request = request.replace(b"ORIGIN", b"127.0.0.1:%d" % origin.port)
    running.send(request)
    output = read_to_end(running.client)
    with contextlib.suppress(OSError):
        running.shut_write()
    return output, running.wait(15)


# ------------------------------------------------------------ requests

Request = collections.namedtuple("Request", "name section sent outcome status")


def get(rest=b"\r\n", target=b"/p", method=b"GET", version=b"HTTP/1.1"):
    return method + b" http://ORIGIN" + target + b" " + version + b"\r\n" + rest


def head(line, *fields):
    return line + b"\r\nHost: ORIGIN\r\n" + b"".join(fields) + ENDS


CHUNKED = b"Transfer-Encoding: chunked\r\n"
BODY = b"3\r\nabc\r\n0\r\n\r\n"
OPTIONS_ANSWER = re.compile(
    b"HTTP/1.1 200 OK\r\nDate: " + harness.REPLY_DATE.pattern
    + b"\r\nAllow: GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE\r\n"
    b"Content-Length: 0\r\nConnection: close\r\n\r\n\\Z")
TRACE_ECHO = (b"TRACE http://ORIGIN/p HTTP/1.1\r\nHost: evil\r\nMax-Forwards: 0\r\n"
              b"Cookie: ***\r\nProxy-Authorization: ***\r\nX-A: 1 2\r\n\r\n")

REQUESTS = [
    # Host comes from the target: every Host line goes, one is written first.
    Request("Host of another name", "9112 3.2.2", get(b"X-A: 1\r\nHost: evil.example\r\n\r\n"),
            head(b"GET /p HTTP/1.1", b"X-A: 1\r\n"), 0),
    Request("two Host lines", "9112 3.2.2", get(b"Host: a\r\nHost: b\r\n\r\n"),
            head(b"GET /p HTTP/1.1"), 0),
    Request("no Host", "9112 3.2.2", get(), head(b"GET /p HTTP/1.1"), 0),
    Request("Connection names Host", "9112 3.2.2", get(b"Connection: Host\r\nHost: a\r\n\r\n"),
            head(b"GET /p HTTP/1.1"), 0),
    # Via, appended to the client's; the received version is the client's.
    Request("Via appended", "9110 7.6.3", get(b"Via: 1.0 front\r\n\r\n"),
            head(b"GET /p HTTP/1.1", b"Via: 1.0 front\r\n"), 0),
    # Its own version: the lesser of the client's and 1.1.
    Request("HTTP/1.0 goes as 1.0", "9110 2.5", get(version=b"HTTP/1.0"),
            b"GET /p HTTP/1.0\r\nHost: ORIGIN\r\nVia: 1.0 wickerferry\r\n" + CLOSE + b"\r\n", 0),
    Request("HTTP/1.2 goes as 1.1", "9110 2.5", get(version=b"HTTP/1.2"),
            b"GET /p HTTP/1.1\r\nHost: ORIGIN\r\nVia: 1.2 wickerferry\r\n" + CLOSE + b"\r\n", 0),
    Request("HTTP/2.0", "9112 2.3", get(version=b"HTTP/2.0"), VERSION, 1),
    Request("HTTP/1.00", "9112 2.3", get(version=b"HTTP/1.00"), harness.BAD_LINE, 1),
    Request("http/1.1", "9112 2.3", get(version=b"http/1.1"), harness.BAD_LINE, 1),
    Request("HTTP/2", "9112 2.3", get(version=b"HTTP/2"), harness.BAD_LINE, 1),
    # Max-Forwards on TRACE and OPTIONS.
    Request("OPTIONS Max-Forwards counted down", "9110 7.6.2",
            get(b"Max-Forwards: 5\r\n\r\n", method=b"OPTIONS"),
            head(b"OPTIONS /p HTTP/1.1", b"Max-Forwards: 4\r\n"), 0),
    Request("TRACE Max-Forwards counted down", "9110 7.6.2",
            get(b"Max-Forwards: 1\r\n\r\n", method=b"TRACE"),
            head(b"TRACE /p HTTP/1.1", b"Max-Forwards: 0\r\n"), 0),
    Request("GET Max-Forwards left alone", "9110 7.6.2", get(b"Max-Forwards: 0\r\n\r\n"),
            head(b"GET /p HTTP/1.1", b"Max-Forwards: 0\r\n"), 0),
    Request("OPTIONS at Max-Forwards 0 answered here", "9110 7.6.2",
            get(b"Max-Forwards: 0\r\n\r\n", method=b"OPTIONS"), OPTIONS_ANSWER, 0),
    Request("TRACE at Max-Forwards 0 echoed, credentials masked", "9110 9.3.8",
            get(b"Host: evil\r\nMax-Forwards: 0\r\nCookie: c=1\r\nProxy-Authorization: Basic x\r\n"
                b"X-A: 1\r\n 2\r\n\r\n", method=b"TRACE"), TRACE_ECHO, 0),
    # Transfer-Encoding: chunked alone, written as one clean line.
    Request("chunked, chunked", "9112 6.1", get(b"Transfer-Encoding: chunked, chunked\r\n\r\n"
                                                + BODY, method=b"POST"), harness.BAD_HEADER, 1),
    Request("gzip, chunked", "9112 6.1", get(b"Transfer-Encoding: gzip, chunked\r\n\r\n" + BODY,
                                             method=b"POST"), harness.BAD_HEADER, 1),
    Request("empty coding before chunked", "9112 6.1",
            get(b"Transfer-Encoding: ,chunked\r\n\r\n" + BODY, method=b"POST"),
            head(b"POST /p HTTP/1.1", CHUNKED) + BODY, 0),
    Request("chunked with a blank after it", "9112 6.1",
            get(b"Transfer-Encoding: chunked \r\n\r\n" + BODY, method=b"POST"),
            head(b"POST /p HTTP/1.1", CHUNKED) + BODY, 0),
    Request("chunk size of 17 digits", "9112 7.1",
            get(CHUNKED + b"\r\n00000000000000003\r\nabc\r\n0\r\n\r\n", method=b"POST"),
            harness.BAD_HEADER, 1),
    Request("chunk size of 16 digits", "9112 7.1",
            get(CHUNKED + b"\r\n0000000000000003\r\nabc\r\n0\r\n\r\n", method=b"POST"),
            head(b"POST /p HTTP/1.1", CHUNKED) + b"0000000000000003\r\nabc\r\n0\r\n\r\n", 0),
    # Hop-by-hop: the proxy switches no protocol and asks for no coding.
    Request("TE and Upgrade removed", "9110 7.6.1",
            get(b"TE: trailers\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-A: 1\r\n\r\n"),
            head(b"GET /p HTTP/1.1", b"X-A: 1\r\n"), 0),
    # Trailers follow the header rules.
    Request("trailers cleaned", "9110 6.5",
            get(CHUNKED + b"\r\n0\r\nProxy-Authorization: x\r\nKeep-Alive: 1\r\nX-Sum: 1\r\n"
                b" 2\n\r\n", method=b"POST"),
            head(b"POST /p HTTP/1.1", CHUNKED) + b"0\r\nX-Sum: 1 2\r\n\r\n", 0),
    Request("trailer with a control byte", "9110 6.5",
            get(CHUNKED + b"\r\n0\r\nX-Sum: \x01\r\n\r\n", method=b"POST"), harness.BAD_HEADER, 1),
    Request("trailer without a colon", "9110 6.5",
            get(CHUNKED + b"\r\n0\r\nnonsense\r\n\r\n", method=b"POST"), harness.BAD_HEADER, 1),
    # Targets: refused without a lookup.
    Request("empty host", "9112 3.2.2", b"GET http://:8080/p HTTP/1.1\r\n\r\n", harness.BAD_URL, 1),
    Request("empty port", "9112 3.2.2", b"GET http://127.0.0.1:/ HTTP/1.1\r\n\r\n",
            harness.BAD_URL, 1),
    Request("signed port", "9112 3.2.2", b"GET http://h:+80/ HTTP/1.1\r\n\r\n", harness.BAD_URL, 1),
    Request("backslash in the authority", "9112 3.2.2",
            b"GET http://127.0.0.2\\@ORIGIN/ HTTP/1.1\r\n\r\n", harness.BAD_URL, 1),
    Request("CONNECT with an empty port", "9112 3.2.3", b"CONNECT h: HTTP/1.1\r\n\r\n",
            harness.BAD_URL, 1),
    Request("CONNECT with letters after the port", "9112 3.2.3",
            b"CONNECT h:80x HTTP/1.1\r\n\r\n", harness.BAD_URL, 1),
    Request("CONNECT in absolute form", "9112 3.2.3",
            b"CONNECT http://ORIGIN/ HTTP/1.1\r\n\r\n", harness.BAD_URL, 1),
    Request("a standard method in lower case", "9110 9.1", get(method=b"get"), harness.BAD_LINE, 1),
    Request("a standard method in mixed case", "9110 9.1", get(method=b"Head"),
            harness.BAD_LINE, 1),
    Request("another method as it is", "9110 9.1", get(method=b"PATCH"),
            head(b"PATCH /p HTTP/1.1"), 0),
    Request("OPTIONS without a path asks for *", "9112 3.2.4", get(target=b"", method=b"OPTIONS"),
            head(b"OPTIONS * HTTP/1.1"), 0),
    Request("empty line before the request line", "9112 2.2", b"\r\n" + get(), harness.BAD_LINE,
            1),
]

BODY_BREAKS = {"chunk size of 17 digits", "trailer with a control byte", "trailer without a colon"}


class RequestRows(harness.PeerTest, harness.ReplyCheck):
    def test_rows(self):
        for row in REQUESTS:
            with self.subTest(row.name, section=row.section):
                origin = self.origin([Expect(b"\r\n\r\n"), Expect(b"\r\n\r\n", seconds=0.5),
                                      Send(NO_CONTENT), ShutWrite(), Hold(5)])
                output, status = run(self, row.sent, origin)
                self.assertEqual(status, row.status, output[:400])
                if isinstance(row.outcome, harness.Reply):
                    self.assert_reply(harness.Result(output, status, None, b"", 0), row.outcome)
                    # A body breaks after its head went out; the origin
                    # never has a whole request.
                    if row.name not in BODY_BREAKS:
                        self.assertEqual(origin.received, b"")
                    continue
                if isinstance(row.outcome, re.Pattern):
                    self.assertRegex(output, row.outcome)
                    self.assertEqual(origin.received, b"")
                    continue
                expected = row.outcome.replace(b"ORIGIN", b"127.0.0.1:%d" % origin.port)
                if row.outcome is TRACE_ECHO:
                    self.assertEqual(origin.received, b"")
                    self.assertRegex(output, b"\\AHTTP/1.1 200 OK\r\n")
                    self.assertIn(b"\r\nContent-Type: message/http\r\nContent-Length: %d\r\n"
                                  % len(expected), output)
                    self.assertTrue(output.endswith(b"\r\n\r\n" + expected), output)
                    continue
                self.assertTrue(origin.wait_done(10))
                self.assertEqual(origin.received, expected)
                self.assertEqual(harness.without_dates(output),
                                 b"HTTP/1.1 204 No Content\r\n" + DATED)


class NextAddress(harness.PeerTest):
    """A host whose first address refuses, or never answers, is reached at
    the next one (RFC 8305 §5; RFC 9110 §4.3.1 leaves the order open). The
    name comes from a hosts file of the test, in a mount namespace of the
    program's own."""

    def setUp(self):
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("mount namespaces are not available (unshare -m)")
        directory = tempfile.mkdtemp(prefix="wickerferry-hosts-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.hosts = os.path.join(directory, "hosts")

    def prefix(self, *addresses):
        with open(self.hosts, "w") as out:
            out.write("".join("%s multi.test\n" % address for address in addresses))
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/hosts && exec "$1"', self.hosts]

    def fetch(self, origin_port, prefix):
        running = self.running(harness.PROGRAM, pair=harness.tcp_pair, prefix=prefix)
        running.send(b"GET http://multi.test:%d/ HTTP/1.1\r\n\r\n" % origin_port)
        output = read_to_end(running.client, 20)
        return output, running.wait(20)

    def origin_at(self, address, port):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, port))
        listener.listen(4)
        self.addCleanup(listener.close)
        return listener

    def answer_once(self, listener):
        def serve():
            connection, _ = listener.accept()
            with connection:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += connection.recv(4096)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                return data
        return harness.Background(serve)

    def test_first_address_refuses(self):
        port = harness.free_port(address="127.0.0.3")
        answer = self.answer_once(self.origin_at("127.0.0.3", port))
        output, status = self.fetch(port, self.prefix("127.0.0.2", "127.0.0.3"))
        self.assertEqual(status, 0, output)
        self.assertTrue(output.startswith(b"HTTP/1.1 200 OK\r\n"), output)
        self.assertTrue(output.endswith(b"\r\n\r\nok"), output)
        self.assertIn(b"\r\nHost: multi.test:%d\r\n" % port, answer.outcome())

    def test_first_address_never_answers(self):
        port = harness.free_port(address="127.0.0.3")
        stalled = self.origin_at("127.0.0.2", port)
        stalled.listen(0)
        fillers = []
        for _ in range(2):  # fill the backlog: further handshakes are dropped
            filler = socket.socket()
            filler.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                filler.connect(("127.0.0.2", port))
            fillers.append(filler)
            self.addCleanup(filler.close)
        answer = self.answer_once(self.origin_at("127.0.0.3", port))
        started = time.monotonic()
        output, status = self.fetch(port, self.prefix("127.0.0.2", "127.0.0.3"))
        self.assertEqual(status, 0, output)
        self.assertTrue(output.endswith(b"\r\n\r\nok"), output)
        self.assertLess(time.monotonic() - started, 10)
        answer.outcome()

    def test_no_address_answers(self):
        port = harness.free_port(address="127.0.0.2")
        output, status = self.fetch(port, self.prefix("127.0.0.2", "127.0.0.3"))
        self.assertEqual(status, 1)
        self.assertRegex(output, harness.error_reply_pattern(*harness.REFUSED))


# ------------------------------------------------------------ responses

Response = collections.namedtuple("Response", "name section answer received status version",
                                  defaults=(b"HTTP/1.1",))

OK = b"HTTP/1.1 200 OK\r\n"
LENGTH = b"Content-Length: 2\r\n"
BAD = harness.BAD_RESPONSE

RESPONSES = [
    Response("Via and Date added", "9110 6.6.1, 7.6.3", OK + LENGTH + b"\r\nok",
             OK + LENGTH + DATED + b"ok", 0),
    Response("Date kept, Via appended", "9110 7.6.3",
             OK + b"Date: Thu, 01 Jan 1970 00:00:00 GMT\r\nVia: 1.1 inner\r\n" + LENGTH + b"\r\nok",
             OK + b"Date: Thu, 01 Jan 1970 00:00:00 GMT\r\nVia: 1.1 inner\r\n" + LENGTH + ENDS
             + b"ok", 0),
    Response("an HTTP/1.0 origin answers in 1.1", "9110 2.5",
             b"HTTP/1.0 200 OK\r\n" + LENGTH + b"\r\nok",
             OK + LENGTH + b"Date: DATE\r\nVia: 1.0 wickerferry\r\n" + CLOSE + b"\r\nok", 0),
    Response("no SP after the code", "9112 4", b"HTTP/1.1 200\r\n" + LENGTH + b"\r\nok",
             b"HTTP/1.1 200 \r\n" + LENGTH + DATED + b"ok", 0),
    Response("code 600", "9110 15", b"HTTP/1.1 600 Odd\r\n" + LENGTH + b"\r\nok", BAD, 1),
    Response("code 099", "9110 15", b"HTTP/1.1 099 Odd\r\n" + LENGTH + b"\r\nok", BAD, 1),
    Response("HTTP/2.0 status line", "9112 4", b"HTTP/2.0 200 OK\r\n" + LENGTH + b"\r\nok", BAD, 1),
    Response("101 without an upgrade", "9110 7.8", b"HTTP/1.1 101 Switching Protocols\r\n"
             b"Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", BAD, 1),
    Response("no 1xx to an HTTP/1.0 client", "9110 15.2",
             b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
             + OK + LENGTH + b"\r\nok", OK + LENGTH + DATED + b"ok", 0, b"HTTP/1.0"),
    Response("1xx to an HTTP/1.1 client, framing removed", "9110 15.2, 8.6",
             b"HTTP/1.1 103 Early Hints\r\nContent-Length: 0\r\nLink: </a>\r\n\r\n"
             + OK + LENGTH + b"\r\nok",
             b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nDate: DATE\r\n" + VIA + b"\r\n"
             + OK + LENGTH + DATED + b"ok", 0),
    Response("chunked to an HTTP/1.0 client", "9112 6.1",
             OK + b"Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", BAD, 1, b"HTTP/1.0"),
    Response("framing removed from a 204", "9110 8.6",
             b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"HTTP/1.1 204 No Content\r\n" + DATED, 0),
    Response("chunked, chunked", "9112 6.1",
             OK + b"Transfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", BAD, 1),
    Response("gzip without chunked", "9112 6.1", OK + b"Transfer-Encoding: gzip\r\n\r\nraw", BAD, 1),
    Response("chunked with blanks and an empty coding", "9112 6.1",
             OK + b"Transfer-Encoding: , chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n",
             OK + b"Transfer-Encoding: chunked\r\n" + DATED + b"2\r\nok\r\n0\r\n\r\n", 0),
    Response("Upgrade removed", "9110 7.6.1", OK + b"Upgrade: h2c\r\n" + LENGTH + b"\r\nok",
             OK + LENGTH + DATED + b"ok", 0),
    Response("trailers cleaned", "9110 6.5",
             OK + b"Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nConnection: X-Hop\r\n"
             b"X-Hop: 1\r\nX-Sum: 1\r\n\t2\r\n\r\n",
             OK + b"Transfer-Encoding: chunked\r\n" + DATED + b"2\r\nok\r\n0\r\nX-Sum: 1 2\r\n\r\n",
             0),
    Response("trailer with a control byte", "9110 6.5",
             OK + b"Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: \x7f\r\n\r\n",
             OK + b"Transfer-Encoding: chunked\r\n" + DATED + b"2\r\nok\r\n0\r\n" + RESET, 1),
    Response("trailer without a colon", "9110 6.5",
             OK + b"Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nnonsense\r\n\r\n",
             OK + b"Transfer-Encoding: chunked\r\n" + DATED + b"2\r\nok\r\n0\r\n" + RESET, 1),
]


class ResponseRows(harness.PeerTest, harness.ReplyCheck):
    def test_rows(self):
        for row in RESPONSES:
            with self.subTest(row.name, section=row.section):
                origin = self.origin([Expect(b"\r\n\r\n"), Send(row.answer), ShutWrite(), Hold(5)])
                output, status = run(self, b"GET http://ORIGIN/ " + row.version + b"\r\n\r\n",
                                     origin)
                self.assertEqual(status, row.status, output[:400])
                if isinstance(row.received, harness.Reply):
                    self.assert_reply(harness.Result(output, status, None, b"", 0), row.received)
                    continue
                # The proxy's Date is the one line whose value the test cannot know.
                self.assertEqual(harness.without_dates(output)
                                 if b"Thu, 01 Jan 1970" not in output else output, row.received)


if __name__ == "__main__":
    unittest.main()
