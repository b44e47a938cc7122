"""No client, origin or log holds a process past its bound: one table row per
way a peer could, each with its bytes, the reply or end it gets, the exit
status, and bounds on the row's wall time and the process's CPU time, on
the short-watchdog build. Then the loop through the proxy itself, under a
real tcpserver with its shipped command line, alone and behind the
spreading rule of two instances in a network namespace of its own.
"""

import collections
import contextlib
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import ADDED, Expect, Send, ShutWrite, Trickle

IDLE = harness.SHORT_IDLE_SECONDS
RESET = b"\0<reset>"  # ends the output of a connection that was reset
OK_HEAD = b"HTTP/1.1 200 OK\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def long_line(port):
    """A request line of exactly 9999 bytes, the most one read takes."""
    line = b"GET http://127.0.0.1:%d/" % port
    return line + b"p" * (9999 - len(line) - 9) + b" HTTP/1.1"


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


def with_port(request, port):
    return request(port) if callable(request) else request % port


def answering(*steps):
    """Reads the request's header block, then plays `steps`; bytes are sent."""
    return [Expect(b"\r\n\r\n", seconds=10),
            *[Send(step) if isinstance(step, bytes) else step for step in steps]]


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


# ------------------------------------------------------------ client sides
#
# Each takes (test, origin, info) and returns (output, status); `info` is a
# dict a check may read (the log lines).

def start(test, prefix=None, syslog=None):
    running = harness.Running(harness.SHORT_PROGRAM, syslog=syslog, pair=harness.tcp_pair,
                              prefix=prefix)
    test.addCleanup(running.close)
    return running


def finish(running, output):
    with contextlib.suppress(OSError):
        running.shut_write()
    return output, running.wait(15)


def sends(request, then_shut=False):
    """Sends `request` (formatted with the origin's port), then reads."""
    def client(test, origin, info):
        running = start(test)
        running.send(with_port(request, origin.port))
        if then_shut:
            running.shut_write()
        return finish(running, read_to_end(running.client, 20))
    return client


def trickles(first, line, every, count):
    """Sends `first`, then `line` every `every` seconds, `count` times, in a
    thread, while reading the answer."""
    def client(test, origin, info):
        running = start(test)
        running.send(with_port(first, origin.port))

        def trickle():
            with contextlib.suppress(OSError):
                for _ in range(count):
                    time.sleep(every)
                    running.client.sendall(line)

        threading.Thread(target=trickle, daemon=True).start()
        return finish(running, read_to_end(running.client, 20))
    return client


def floods(first, block, seconds):
    """Sends `first`, then `block` over and over for `seconds` at most, while
    reading the answer."""
    def client(test, origin, info):
        running = start(test)
        running.send(with_port(first, origin.port))
        stop = threading.Event()

        def flood():
            with contextlib.suppress(OSError):
                deadline = time.monotonic() + seconds
                while not stop.is_set() and time.monotonic() < deadline:
                    running.client.sendall(block)

        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        output = read_to_end(running.client, seconds + 10)
        stop.set()
        sender.join(10)
        return finish(running, output)
    return client


def logs_to(kind, url=b"/"):
    """A GET with the program's /dev/log one of StalledLog's, or (kind
    "live") a listener that reads, whose lines go to info["log"]."""
    def client(test, origin, info):
        harness.require_syslog(test)
        log = harness.Syslog() if kind == "live" else StalledLog(kind)
        test.addCleanup(log.close)
        running = start(test, syslog=log)
        running.send(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: o\r\n\r\n" % (origin.port, url))
        result = finish(running, read_to_end(running.client, 20))
        if kind == "live":
            info["log"] = log.messages()
        return result
    return client


def resolves_with_alarm_blocked(test, origin, info):
    """A name that the test's name server never answers, the program started
    with SIGALRM blocked, as a careless parent leaves it."""
    prefix, _ = harness.stalled_resolver(test)
    # Blocked by the last command before the program: a shell may clear
    # the mask it inherited.
    block = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM});"
             " os.execv(sys.argv[1], sys.argv[1:])")
    running = start(test, prefix=prefix + [sys.executable, "-c", block])
    running.send(b"GET http://stalled.wickerferry.test/ HTTP/1.0\r\n\r\n")
    return finish(running, read_to_end(running.client, 20))


# ------------------------------------------------------------ expectations

def exactly(expected):
    def check(test, output, origin, info):
        test.assertEqual(output, expected)
    return check


def reply(which, origin_gets=None):
    """The reply `which`; the origin gets `origin_gets` (None: no connection)."""
    def check(test, output, origin, info):
        test.assertRegex(output, harness.error_reply_pattern(*which))
        if origin_gets is None:
            test.assertEqual(origin.listener.received, [], "the origin was connected")
        else:
            test.assertTrue(origin.wait_done(10))
            test.assertEqual(origin.received, origin_gets)
    return check


def served_and_logged(line):
    """Served, with the log line `line` (formatted with the origin's port)."""
    def check(test, output, origin, info):
        test.assertTrue(output.startswith(b"HTTP/1.1 204 No Content\r\n"), output[:200])
        test.assertEqual(info.get("log"), [line % origin.port])
    return check


def interim_heads_then_reset(test, output, origin, info):
    test.assertTrue(output.endswith(RESET), output[-100:])
    heads = output[:-len(RESET)]
    test.assertGreater(len(heads), 0)
    test.assertEqual(heads, CONTINUE * (len(heads) // len(CONTINUE)))


def served(test, output, origin, info):
    test.assertTrue(output.startswith(b"HTTP/1.1 204 No Content\r\n"), output[:200])


# ------------------------------------------------------------ the table

Row = collections.namedtuple("Row", "name origin client expect status cpu wall")

NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
ROWS = [
    # A head has one deadline, however its lines trickle in.
    Row("client trickles header lines",
        None, trickles(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n", b"X-Slow: 1\r\n", IDLE * 0.4, 12),
        reply(harness.TIMEOUT), 1, 0.5, IDLE + 3),
    Row("origin trickles response header lines",
        [Expect(b"\r\n\r\n", seconds=10), Send(OK_HEAD), Trickle(b"X-Slow: 1\r\n", IDLE * 0.4, 12)],
        sends(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: o\r\n\r\n"),
        reply(harness.ORIGIN_TIMEOUT, b"GET / HTTP/1.1\r\nHost: o\r\n" + ADDED + b"\r\n"),
        1, 0.5, IDLE + 3),
    # Each interim head reaches the client at once, so the end is a reset.
    Row("origin repeats 100 Continue",
        [Expect(b"\r\n\r\n", seconds=10), Trickle(CONTINUE, IDLE * 0.4, 12)],
        sends(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: o\r\n\r\n"),
        interim_heads_then_reset, 1, 0.5, IDLE + 3),
    # A log that takes nothing holds no request: the 408, and nothing forwarded.
    Row("/dev/log a datagram socket that never reads",
        [], logs_to("datagram"), reply(harness.TIMEOUT), 1, 0.5, IDLE + 3),
    Row("/dev/log a stream socket that never accepts",
        [], logs_to("stream"), reply(harness.TIMEOUT), 1, 0.5, IDLE + 3),
    Row("/dev/log refuses at once: served, unlogged",
        answering(NO_CONTENT), logs_to("dead"), served, 0, 0.5, IDLE),
    # Bytes always there: every read meets the deadline all the same.
    Row("request line of 9999 bytes, then CRs without end",
        None, floods(long_line, b"\r" * 65536, 4 * IDLE), reply(harness.TIMEOUT),
        1, IDLE + 1.5, IDLE + 4),
    Row("CONNECT head of short lines without end",
        None, floods(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n", b"X: y\r\n" * 8192, 4 * IDLE),
        reply(harness.TIMEOUT), 1, IDLE + 1.5, IDLE + 4),
    # The resolver's alarm rings whatever mask the program was started with.
    Row("SIGALRM blocked by the parent, a resolver that never answers",
        None, resolves_with_alarm_blocked, reply(harness.TIMEOUT), 1, 0.5, IDLE + 3),
    # A cut message is never passed on as whole.
    Row("origin ends inside its response head",
        answering(OK_HEAD + b"Cache-Control: max-age=86400\r\n", ShutWrite()),
        sends(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: o\r\n\r\n"),
        reply(harness.BAD_RESPONSE, b"GET / HTTP/1.1\r\nHost: o\r\n" + ADDED + b"\r\n"),
        1, 0.5, 8),
    Row("client ends inside its request head",
        None, sends(b"DELETE http://127.0.0.1:%d/important HTTP/1.1\r\nHost: o\r\nX-Confirm: y\r\n",
                    then_shut=True),
        reply(harness.BAD_HEADER), 1, 0.5, 8),
    Row("client ends after its request line",
        None, sends(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n", then_shut=True),
        reply(harness.BAD_HEADER), 1, 0.5, 8),
    Row("CONNECT whose client ends inside its head",
        None, sends(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: o\r\n", then_shut=True),
        reply(harness.BAD_HEADER), 1, 0.5, 8),
    Row("origin's chunked framing breaks with a bare LF",
        answering(OK_HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n", ShutWrite()),
        sends(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: o\r\n\r\n"),
        exactly(OK_HEAD + b"Transfer-Encoding: chunked\r\n" + ADDED + b"\r\n5\r\nhello" + RESET),
        1, 0.5, 8),
    # Every byte above ASCII is escaped in the log: no viewer reads a line
    # break or a blank into it.
    Row("URL with U+2028 and NBSP in the log",
        answering(NO_CONTENT), logs_to("live", b"/a\xe2\x80\xa8Fake:\xc2\xa0line"),
        served_and_logged(b"proxying http://127.0.0.1:%d/a\\xe2\\x80\\xa8Fake:\\xc2\\xa0line"),
        0, 0.5, 8),
]


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Bounds(harness.PeerTest):
    def test_rows(self):
        for row in ROWS:
            with self.subTest(row.name):
                origin = self.origin(row.origin if row.origin is not None else [])
                info = {}
                cpu, started = child_cpu_seconds(), time.monotonic()
                output, status = row.client(self, origin, info)
                wall, cpu = time.monotonic() - started, child_cpu_seconds() - cpu
                row.expect(self, output, origin, info)
                self.assertEqual(status, row.status)
                self.assertLess(cpu, row.cpu, "CPU seconds")
                self.assertLess(wall, row.wall, "wall seconds")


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
        origin = self.origin(answering(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        for name, request in [
            ("CONNECT", chain_request(port)),
            ("http", b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % port * CHAIN),
            ("localhost", b"CONNECT localhost:%d HTTP/1.1\r\n\r\n" % port * CHAIN),
        ]:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", port), 10) as chain:
                    chain.sendall(request)
                    answer = harness.read_until_closed(chain, 10)
                    # A legitimate client of the same tcpserver is served meanwhile.
                    done = harness.curl("http://127.0.0.1:%d" % port,
                                        "http://127.0.0.1:%d/" % origin.port, seconds=20)
                self.assertRegex(answer, harness.error_reply_pattern(*harness.LOOP))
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
