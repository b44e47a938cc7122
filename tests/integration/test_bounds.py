"""No client, origin or log holds a process past its bound: one table row per
way a peer could, each with its bytes, the reply or end it gets, the exit
status, and bounds on the row's wall time and the process's CPU time, on
the short-watchdog build. Then the loop through the proxy itself, under a
real tcpserver with its shipped command line, alone and behind the
spreading rule of two instances in a network namespace of its own.
"""

import contextlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import (ADDED, DATED, RESET, VIA, Expect, Reads, Row, Send, ShutWrite, Trickle,
                     Trickles, answer, starts_with, without_dates)

IDLE = harness.SHORT_IDLE_SECONDS
OK_HEAD = b"HTTP/1.1 200 OK\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
RELAYED_CONTINUE = b"HTTP/1.1 100 Continue\r\nDate: DATE\r\n" + VIA + b"\r\n"
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
GET = b"GET http://{origin}/ HTTP/1.1\r\nHost: o\r\n\r\n"
AT_ORIGIN = b"GET / HTTP/1.1\r\nHost: {origin}\r\n" + ADDED + b"\r\n"


# ------------------------------------------------------------ dead and stalled logs

class StalledLog:
    """A /dev/log of the test that takes nothing: a datagram socket whose
    queue is full and which never reads, or a stream socket whose listen
    queue is full and which never accepts. `dead`: a socket file nobody
    listens on, which refuses at once."""

    def __init__(self, kind):
        self.directory = tempfile.mkdtemp(prefix="wickerferry-stalled-log-")
        self.path = os.path.join(self.directory, "log")
        os.chmod(self.directory, 0o755)
        self.sockets = []
        if kind == "datagram":
            receiver = self._bound(socket.SOCK_DGRAM)
            receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            filler.setblocking(False)
            self.sockets.append(filler)
            with contextlib.suppress(BlockingIOError):
                for _ in range(10000):
                    filler.sendto(b"x" * 512, self.path)
        elif kind == "stream":
            listener = self._bound(socket.SOCK_STREAM)
            listener.listen(0)
            for _ in range(4):
                filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                filler.setblocking(False)
                self.sockets.append(filler)
                with contextlib.suppress(BlockingIOError):
                    filler.connect(self.path)
        else:
            self._bound(socket.SOCK_DGRAM).close()
        os.chmod(self.path, 0o777)

    def _bound(self, kind):
        sock = socket.socket(socket.AF_UNIX, kind)
        sock.bind(self.path)
        self.sockets.append(sock)
        return sock

    def close(self):
        for sock in self.sockets:
            sock.close()
        shutil.rmtree(self.directory, ignore_errors=True)


# ------------------------------------------------------------ client actions

class LogsTo(Reads):
    """Reads as Reads does, the program's /dev/log one of StalledLog's."""

    def __init__(self, kind):
        super().__init__(tcp=True)
        self.kind = kind

    def run(self, run, request, seconds):
        harness.require_syslog(run.test)
        run.syslog = StalledLog(self.kind)
        run.test.addCleanup(run.syslog.close)
        return super().run(run, request, seconds)


class Floods(Reads):
    """Sends the request, then `block` over and over for `seconds` at most,
    while it reads; with `to_limit` the request line is first padded to the
    9999 bytes that one read takes."""

    def __init__(self, block, seconds, to_limit=False):
        super().__init__(tcp=True)
        self.block, self.seconds, self.to_limit = block, seconds, to_limit

    def send(self, running, request):
        if self.to_limit:
            target, protocol = request.rsplit(b" ", 1)
            request = target + b"p" * (9999 - len(request)) + b" " + protocol
        running.send(request)
        deadline = time.monotonic() + self.seconds
        while time.monotonic() < deadline:
            running.client.sendall(self.block)


class AlarmBlocked(Reads):
    """Reads as Reads does, the program resolving through a name server
    that never answers, and started with SIGALRM blocked, as a careless
    parent leaves it: blocked by the last command before the program, since
    a shell may clear the mask it inherited."""

    BLOCK = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM});"
             " os.execv(sys.argv[1], sys.argv[1:])")

    def __init__(self):
        super().__init__(tcp=True)

    def run(self, run, request, seconds):
        prefix, _ = harness.stalled_resolver(run.test)
        run.prefix = prefix + [sys.executable, "-c", self.BLOCK]
        return super().run(run, request, seconds)


def interim_heads_then_reset(test, output):
    """Some relayed 100 Continue heads, then the reset."""
    output = without_dates(output)
    test.assertTrue(output.endswith(RESET), output[-100:])
    heads = output[:-len(RESET)]
    test.assertGreater(len(heads), 0)
    test.assertEqual(heads, RELAYED_CONTINUE * (len(heads) // len(RELAYED_CONTINUE)))


# ------------------------------------------------------------ the table

class Bounds(harness.RowTest):
    ROWS = [
        # A head has one deadline, however its lines trickle in.
        Row("client trickles header lines",
            b"GET http://{origin}/ HTTP/1.1\r\n" + b"X-Slow: 1\r\n" * 12, answer(),
            harness.TIMEOUT, 1, client=Trickles(0.1), origin_gets=harness.NEVER_CONNECTED,
            cpu=0.5, wall=IDLE + 3, short=True),
        Row("origin trickles response header lines", GET,
            [Expect(b"\r\n\r\n", seconds=10), Send(OK_HEAD), Trickle(b"X-Slow: 1\r\n", 0.8, 12)],
            harness.ORIGIN_TIMEOUT, 1, client=Reads(tcp=True), origin_gets=AT_ORIGIN, cpu=0.5,
            wall=IDLE + 3, short=True),
        # Each interim head reaches the client at once, so the end is a reset.
        Row("origin repeats 100 Continue", GET,
            [Expect(b"\r\n\r\n", seconds=10), Trickle(CONTINUE, 0.8, 12)],
            interim_heads_then_reset, 1, client=Reads(tcp=True), cpu=0.5, wall=IDLE + 3,
            short=True),
        # A log that takes nothing holds no request: the 408, nothing forwarded.
        Row("/dev/log a datagram socket that never reads", GET, answer(), harness.TIMEOUT, 1,
            client=LogsTo("datagram"), origin_gets=harness.NEVER_CONNECTED, cpu=0.5,
            wall=IDLE + 3, short=True),
        Row("/dev/log a stream socket that never accepts", GET, answer(), harness.TIMEOUT, 1,
            client=LogsTo("stream"), origin_gets=harness.NEVER_CONNECTED, cpu=0.5,
            wall=IDLE + 3, short=True),
        Row("/dev/log refuses at once: served, unlogged", GET, answer(NO_CONTENT),
            starts_with(b"HTTP/1.1 204 No Content\r\n"), 0, client=LogsTo("dead"),
            origin_gets=AT_ORIGIN, cpu=0.5, wall=IDLE, short=True),
        # Bytes always there: every read meets the deadline all the same.
        Row("request line of 9999 bytes, then CRs without end",
            b"GET http://{origin}/ HTTP/1.1", answer(), harness.TIMEOUT, 1,
            client=Floods(b"\r" * 65536, 4 * IDLE, to_limit=True),
            origin_gets=harness.NEVER_CONNECTED, cpu=IDLE + 1.5, wall=IDLE + 4, short=True),
        Row("CONNECT head of short lines without end",
            b"CONNECT {origin} HTTP/1.1\r\n", answer(), harness.TIMEOUT, 1,
            client=Floods(b"X: y\r\n" * 8192, 4 * IDLE),
            origin_gets=harness.NEVER_CONNECTED, cpu=IDLE + 1.5, wall=IDLE + 4, short=True),
        # The resolver's alarm rings whatever mask the program was started with.
        Row("SIGALRM blocked by the parent, a resolver that never answers",
            b"GET http://stalled.wickerferry.test/ HTTP/1.0\r\n\r\n", None, harness.TIMEOUT, 1,
            client=AlarmBlocked(), cpu=0.5, wall=IDLE + 3, short=True),
        # A cut message is never passed on as whole.
        Row("origin ends inside its response head", GET,
            answer(OK_HEAD + b"Cache-Control: max-age=86400\r\n", ShutWrite()),
            harness.BAD_RESPONSE, 1, client=Reads(tcp=True), origin_gets=AT_ORIGIN, cpu=0.5),
        Row("client ends inside its request head",
            b"DELETE http://{origin}/important HTTP/1.1\r\nHost: o\r\nX-Confirm: y\r\n",
            answer(), harness.BAD_HEADER, 1, client=Reads(tcp=True, shut=True),
            origin_gets=harness.NEVER_CONNECTED, cpu=0.5),
        Row("client ends after its request line", b"GET http://{origin}/ HTTP/1.1\r\n",
            answer(), harness.BAD_HEADER, 1, client=Reads(tcp=True, shut=True),
            origin_gets=harness.NEVER_CONNECTED, cpu=0.5),
        Row("CONNECT whose client ends inside its head",
            b"CONNECT {origin} HTTP/1.1\r\nHost: o\r\n", answer(), harness.BAD_HEADER, 1,
            client=Reads(tcp=True, shut=True), origin_gets=harness.NEVER_CONNECTED, cpu=0.5),
        Row("origin's chunked framing breaks with a bare LF", GET,
            answer(OK_HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n",
                   ShutWrite()),
            OK_HEAD + b"Transfer-Encoding: chunked\r\n" + DATED + b"\r\n5\r\nhello" + RESET, 1,
            client=Reads(tcp=True), cpu=0.5),
        # Every byte above ASCII is escaped in the log: no viewer reads a line
        # break or a blank into it.
        Row("URL with U+2028 and NBSP in the log",
            b"GET http://{origin}/a\xe2\x80\xa8Fake:\xc2\xa0line HTTP/1.1\r\n\r\n",
            answer(NO_CONTENT), starts_with(b"HTTP/1.1 204 No Content\r\n"), 0,
            log=[b"proxying http://{origin}/a\\xe2\\x80\\xa8Fake:\\xc2\\xa0line"]),
    ]

    def test_rows(self):
        self.check_rows(self.ROWS)


# ------------------------------------------------------------ the loop

TCPSERVER = shutil.which("tcpserver")
# The production command line's limits (deploy/wickerferry-proxy@.service.in).
TCPSERVER_OPTIONS = ["-H", "-R", "-l", "0", "-c", "256", "-b", "1024"]
CHAIN = 300


def chain_request(port):
    """One client connection's worth of CONNECT lines to the proxy itself:
    each hop's tunnel would carry the rest to a new process."""
    return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port * CHAIN


class Loop(harness.PeerTest):
    def setUp(self):
        if TCPSERVER is None:
            self.skipTest("tcpserver is not installed (Debian: ucspi-tcp)")

    def serve(self, port, program=None):
        process = subprocess.Popen(
            [TCPSERVER, *TCPSERVER_OPTIONS, "--", "127.0.0.1", str(port),
             program or harness.PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop_process, process)
        self.assertTrue(harness.wait_listening("127.0.0.1", port, process), "tcpserver did not start")
        return process

    def test_a_chain_through_the_proxy_is_refused_at_its_first_hop(self):
        port = harness.free_port()
        self.serve(port)
        origin = self.origin(answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        for name, request in [
            ("CONNECT", chain_request(port)),
            ("http", b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % port * CHAIN),
            ("localhost", b"CONNECT localhost:%d HTTP/1.1\r\n\r\n" % port * CHAIN),
        ]:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", port), 10) as chain:
                    chain.sendall(request)
                    # A legitimate client of the same tcpserver is served meanwhile.
                    done = harness.curl("http://127.0.0.1:%d" % port,
                                        "http://127.0.0.1:%d/" % origin.port, seconds=20)
                    refusal = harness.read_until_closed(chain, 10)
                self.assertRegex(refusal, harness.error_reply_pattern(*harness.LOOP))
                self.assertEqual(done.stdout, b"ok")

    def test_behind_the_spreading_rule_the_original_destination_is_the_proxy(self):
        # Two instances behind one address, in a network namespace of the
        # test's own: each sees its own port, and the chain names the shared
        # one, which only the connection's original destination tells.
        for tool in ("unshare", "nft", "ip"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loop_behind_spread.py")
        done = subprocess.run(
            ["unshare", "--net", sys.executable, script, TCPSERVER, harness.PROGRAM,
             os.path.join(harness.SOURCE_DIR, "deploy", "spread"), *TCPSERVER_OPTIONS],
            capture_output=True, timeout=120)
        if done.returncode == 77:
            self.skipTest(done.stdout.decode(errors="replace").strip())
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace")
                         + done.stderr.decode(errors="replace")[-3000:])


if __name__ == "__main__":
    unittest.main()
