"""Runs the built wickerferry on real connections, as a super-server would.

The program gets one end of a socketpair as standard input and output; the
test holds the other end. Where mount namespaces can be had, the program runs
in one whose /dev/log is a datagram socket of the test, so that the one
syslog line per request can be read back.
"""

import contextlib
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ.get("WICKERFERRY", "")
SHORT_PROGRAM = os.environ.get("WICKERFERRY_SHORT", "")
SHORT_IDLE_SECONDS = float(os.environ.get("WICKERFERRY_SHORT_IDLE_SECONDS", "2"))
SOURCE_DIR = os.environ.get("WICKERFERRY_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("WICKERFERRY_BUILD_DIR", "")

SYSLOG_LINE = re.compile(rb"^<30>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d wickerferry: (.*)$", re.S)


def _unshare_command():
    """The command prefix that gives a private mount namespace, or None."""
    for prefix in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        try:
            done = subprocess.run(prefix + ["true"], capture_output=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return prefix
    return None


UNSHARE = _unshare_command() if shutil.which("unshare") else None


def require_syslog(test):
    if UNSHARE is None:
        test.skipTest("mount namespaces (unshare -m) are not available here")


class Syslog:
    """A datagram socket that stands in for /dev/log."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="wickerferry-log-")
        self.path = os.path.join(self.directory, "log")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, 0o777)
        os.chmod(self.directory, 0o755)

    def messages(self):
        """Every message received so far, without its syslog header."""
        found = []
        while select.select([self.socket], [], [], 0)[0]:
            raw = self.socket.recv(65536)
            match = SYSLOG_LINE.match(raw)
            if match is None:
                raise AssertionError("malformed syslog message: %r" % raw)
            found.append(match.group(1))
        return found

    def close(self):
        self.socket.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def wrap_with_syslog(command, syslog):
    script = 'mount -t tmpfs tmpfs /dev && ln -s "$0" /dev/log && exec "$@"'
    return UNSHARE + ["sh", "-c", script, syslog.path] + command


class Running:
    """One process of the program with the test's end of its connection."""

    def __init__(self, program=None, syslog=None, env=None, pair=None, preexec_fn=None,
                 prefix=None):
        program = program or PROGRAM
        self.client, theirs = (pair or socket.socketpair)()
        command = (prefix or []) + [program]
        if syslog is not None:
            command = wrap_with_syslog(command, syslog)
        self.process = subprocess.Popen(
            command, stdin=theirs, stdout=theirs, stderr=subprocess.PIPE, env=env,
            preexec_fn=preexec_fn,
        )
        theirs.close()
        self.started = time.monotonic()

    def send(self, data):
        self.client.sendall(data)

    def shut_write(self):
        self.client.shutdown(socket.SHUT_WR)

    def read_until_closed(self, timeout=10.0):
        """Everything the program sends until it closes, within `timeout`."""
        return read_until_closed(self.client, timeout)

    def wait(self, timeout=10.0):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the program did not exit within %.1f s" % timeout)

    def stderr(self):
        return self.process.stderr.read() if self.process.stderr else b""

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()
        self.client.close()


def read_until_closed(sock, timeout=10.0):
    deadline = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("connection still open after %.1f s; got %r" % (timeout, bytes(data[:300])))
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            raise AssertionError("connection reset after %r" % bytes(data[:300]))
        if not chunk:
            return bytes(data)
        data += chunk


class Result:
    def __init__(self, output, status, log, stderr, seconds):
        self.output = output
        self.status = status
        self.log = log
        self.stderr = stderr
        self.seconds = seconds


def exchange(request, program=None, timeout=10.0, shut_write=False, with_syslog=None,
             env=None, pair=None, preexec_fn=None, prefix=None):
    """Sends `request`, reads until the program closes, and waits for it.

    The syslog line is captured when namespaces are available (or always
    when `with_syslog` is True, skipping otherwise is the caller's job).
    `env`, `pair`, `preexec_fn` and `prefix` (a command that execs the
    program, run inside the syslog wrapper) go to Running.
    """
    use_syslog = UNSHARE is not None if with_syslog is None else with_syslog
    syslog = Syslog() if use_syslog else None
    running = Running(program, syslog, env=env, pair=pair, preexec_fn=preexec_fn, prefix=prefix)
    try:
        if request:
            running.send(request)
        if shut_write:
            running.shut_write()
        output = running.read_until_closed(timeout)
        # An error reply waits for the client to finish sending: finish.
        with contextlib.suppress(OSError):
            running.shut_write()
        status = running.wait(timeout)
        seconds = time.monotonic() - running.started
        log = syslog.messages() if syslog else None
        return Result(output, status, log, running.stderr(), seconds)
    finally:
        running.close()
        if syslog:
            syslog.close()


def tcp_pair(address="127.0.0.1"):
    """A connected pair of TCP sockets on loopback, the test's end first.

    Unlike a socketpair, a TCP connection is reset when one end closes with
    data unread, as a client of a real super-server sees it.
    """
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as listener:
        listener.bind((address, 0))
        listener.listen(1)
        ours = socket.create_connection(listener.getsockname(), timeout=10)
        ours.settimeout(None)
        theirs, _ = listener.accept()
        return ours, theirs


# The error page around its text, as the program fills it.
HOME_PAGE_URL = "http://wickerferry.example/software/wickerferry/"
ERROR_PAGE_HEAD = (
    '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" '
    '"http://www.w3.org/TR/html4/loose.dtd">\n'
    "<html>\n"
    "  <head>\n"
    '    <meta http-equiv="Content-type" content="text/html;charset=UTF-8">\n'
    "    <title>%d %s</title>\n"
    "  </head>\n"
    '  <body bgcolor="#cc9999" text="#000000" link="#2020ff" vlink="#4040cc">\n'
    "    <h4>%d %s</h4>\n"
    "\n"
)
ERROR_PAGE_FOOT = (
    "    <hr>\n"
    '    <address><a href="%s">%s</a></address>\n'
    "  </body>\n"
    "</html>\n"
)
REPLY_DATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d{4} \d\d:\d\d:\d\d GMT"
)


def error_page(status, title, text):
    """The page of an error reply, after its headers."""
    head = ERROR_PAGE_HEAD % (status, title, status, title)
    foot = ERROR_PAGE_FOOT % (HOME_PAGE_URL, "wickerferry")
    return (head + text + "\n\n" + foot).encode()


def error_reply_pattern(status, title, text):
    """A regular expression for the whole error reply; group 1 is the Date."""
    headers = (
        b"HTTP/1.0 %d %s\r\nServer: wickerferry\r\nDate: " % (status, title.encode())
    )
    rest = b"\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + error_page(
        status, title, text
    )
    return re.compile(
        re.escape(headers) + b"(" + REPLY_DATE.pattern + b")" + re.escape(rest) + b"\\Z", re.S
    )


class StalledPort:
    """A port on 127.0.0.1 whose listener never completes a handshake.

    The listener's backlog is full, so the kernel drops every further SYN and
    a connection attempt stays pending until the connecting side gives up.
    """

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                filler.connect(("127.0.0.1", self.port))
            self.fillers.append(filler)
        time.sleep(0.2)

    def close(self):
        for filler in self.fillers:
            filler.close()
        self.listener.close()


def free_port(family=socket.AF_INET, address="127.0.0.1"):
    with contextlib.closing(socket.socket(family, socket.SOCK_STREAM)) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class Listener:
    """A TCP listener of the test that serves each connection with `serve`.

    `serve(connection, record)` runs in a thread per connection; `record` is a
    bytearray the handler appends what it received to. Stop with close().
    """

    def __init__(self, serve, address="127.0.0.1", family=socket.AF_INET, backlog=16):
        self.socket = socket.socket(family, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((address, 0))
        self.socket.listen(backlog)
        self.port = self.socket.getsockname()[1]
        self.serve = serve
        self.received = []
        self.threads = []
        self.closing = False
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.closing:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            record = bytearray()
            self.received.append(record)
            thread = threading.Thread(target=self._run, args=(connection, record), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _run(self, connection, record):
        with connection:
            try:
                self.serve(connection, record)
            except OSError:
                pass

    def close(self):
        self.closing = True
        with contextlib.suppress(OSError):
            self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
        self.acceptor.join(5)
        for thread in self.threads:
            thread.join(5)


def recv_until(connection, marker, record, timeout=10.0, limit=1 << 24):
    """Reads into `record` until it holds `marker` or the peer closes."""
    connection.settimeout(timeout)
    while marker not in record and len(record) < limit:
        chunk = connection.recv(1 << 16)
        if not chunk:
            return False
        record += chunk
    return marker in record


def wait_listening(address, port, process, seconds=10.0):
    """True once `port` takes connections; False when `process` ends first or time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        with contextlib.closing(socket.socket()) as probe:
            if probe.connect_ex((address, port)) == 0:
                return True
        time.sleep(0.05)
    return False


def stop_process(process):
    """Terminates `process`, killing it if it does not end within 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class SocketActivated:
    """The program under systemd-socket-activate, as the README runs it."""

    def __init__(self, program=None, address="127.0.0.1"):
        if shutil.which("systemd-socket-activate") is None:
            raise unittest.SkipTest("systemd-socket-activate is not installed (Debian: systemd)")
        self.port = free_port(address=address)
        self.address = address
        self.process = subprocess.Popen(
            ["systemd-socket-activate", "--inetd", "-a", "-l", "%s:%d" % (address, self.port),
             program or PROGRAM],
            # It logs every connection: a pipe nobody reads would fill and
            # stop it accepting.
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        if not wait_listening(address, self.port, self.process):
            self.close()
            raise AssertionError("systemd-socket-activate did not start listening")

    @property
    def proxy_url(self):
        return "http://%s:%d" % (self.address, self.port)

    def close(self):
        stop_process(self.process)
