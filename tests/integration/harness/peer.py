"""The scripted peer: a list of steps played on one connection, as origin
(each connection a Listener accepts) or as client (the test's end of the
program's connection).

Steps: Send, Pause, Expect, ShutWrite, Reset, Hold, Trickle and Flood. A
peer records every byte it receives and keeps a transcript of what it did
and saw; a PeerTest prints the transcripts of its peers when it fails.
"""

import contextlib
import socket
import struct
import sys
import threading
import time
import unittest

from .processes import Running
from .reads import read_for


class Send:
    def __init__(self, data):
        self.data = data

    def play(self, peer, sock):
        sock.sendall(self.data)
        peer.note(">", self.data)
        return True


class Pause:
    def __init__(self, seconds):
        self.seconds = seconds

    def play(self, peer, sock):
        time.sleep(self.seconds)
        return True


class Expect:
    """Reads until `marker` has come since the last Expect (or `count` bytes
    in all). When `seconds` pass first the script goes on, noted in the
    transcript; when the other side closes, the script ends."""

    def __init__(self, marker=None, count=None, seconds=5.0):
        self.marker = marker
        self.count = count
        self.seconds = seconds

    def play(self, peer, sock):
        if self.count is not None:
            def until(record):
                return len(record) >= self.count
        else:
            start = peer.matched

            def until(record):
                return record.find(self.marker, start) >= 0
        if peer.read(sock, self.seconds, until):
            return False
        if until(peer.record):
            if self.marker is not None:
                peer.matched = peer.record.find(self.marker, peer.matched) + len(self.marker)
        else:
            peer.note("!", "expected %r: not within %.1f s" % (self.marker or self.count,
                                                                self.seconds))
        return True


class ShutWrite:
    def play(self, peer, sock):
        sock.shutdown(socket.SHUT_WR)
        peer.note(">", "end of stream")
        return True


class Reset:
    """Closes with a reset (RST, not FIN); the script ends."""

    def play(self, peer, sock):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        peer.note(">", "reset")
        return False


class Hold:
    """Keeps the connection open for `seconds`, still recording, or until
    the other side closes it (which ends the script)."""

    def __init__(self, seconds):
        self.seconds = seconds

    def play(self, peer, sock):
        return not peer.read(sock, self.seconds)


class Trickle:
    """Sends `data` `count` times, `every` seconds apart."""

    def __init__(self, data, every, count):
        self.data = data
        self.every = every
        self.count = count

    def play(self, peer, sock):
        for _ in range(self.count):
            time.sleep(self.every)
            sock.sendall(self.data)
        peer.note(">", "%d x %r, %.2f s apart" % (self.count, self.data, self.every))
        return True


class Flood:
    """Sends `block` over and over, `total` bytes in all, as fast as the
    other side takes them, for at most `seconds`."""

    def __init__(self, block, total, seconds=60.0):
        self.block = block
        self.total = total
        self.seconds = seconds

    def play(self, peer, sock):
        sent = 0
        deadline = time.monotonic() + self.seconds
        try:
            while sent < self.total and time.monotonic() < deadline:
                sock.sendall(self.block)
                sent += len(self.block)
        finally:
            peer.note(">", "flood of %d bytes" % sent)
        return True


class Peer:
    """One connection's script, what it received and its transcript."""

    def __init__(self, steps, name="peer", record=None):
        self.steps = list(steps)
        self.name = name
        self.record = bytearray() if record is None else record
        self.matched = 0
        self.events = []
        self.closed = threading.Event()  # the other side closed (or reset)
        self.done = threading.Event()
        self.started = time.monotonic()

    def note(self, direction, what):
        self.events.append((time.monotonic(), direction, what))

    def read(self, sock, seconds, until=None):
        """Reads into the record; True when the other side closed."""
        before = len(self.record)
        closed = read_for(sock, self.record, seconds, until)
        if len(self.record) > before:
            self.note("<", bytes(self.record[before:]))
        if closed:
            self.note("<", "end of stream")
            self.closed.set()
        return closed

    def play(self, sock):
        """Plays the steps on `sock`; a failed send or read ends the script."""
        try:
            for step in self.steps:
                if not step.play(self, sock):
                    break
        except OSError as error:
            self.note("x", "%s: %r" % (type(step).__name__, error))
        finally:
            self.done.set()
        return bytes(self.record)

    def failed_at(self):
        """When a step failed on the connection (None if none did)."""
        return next((at for at, direction, _ in self.events if direction == "x"), None)

    def transcript(self):
        lines = ["--- %s" % self.name]
        for at, direction, what in self.events:
            if isinstance(what, bytes):
                shown = repr(what[:120]) + (" (%d bytes)" % len(what) if len(what) > 120 else "")
            else:
                shown = what
            lines.append("%8.3f %s %s" % (at - self.started, direction, shown))
        return "\n".join(lines) + "\n"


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
            # Started before join() can see it: a thread not yet started
            # cannot be joined.
            thread.start()
            self.threads.append(thread)

    def _run(self, connection, record):
        with connection:
            with contextlib.suppress(OSError):
                self.serve(connection, record)

    def join(self, seconds):
        """Waits up to `seconds` for the connections accepted so far to end."""
        for thread in list(self.threads):
            thread.join(seconds)

    def close(self):
        self.closing = True
        with contextlib.suppress(OSError):
            self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
        self.acceptor.join(5)
        self.join(5)


class Origin:
    """A scripted origin on a loopback listener: each connection it accepts
    plays `steps` as a Peer of its own."""

    def __init__(self, steps, address="127.0.0.1", family=socket.AF_INET):
        self.steps = list(steps)
        self.peers = []
        self.listener = Listener(self._serve, address=address, family=family)
        self.port = self.listener.port

    def _serve(self, connection, record):
        name = "origin on port %d, connection %d" % (self.port, len(self.peers) + 1)
        peer = Peer(self.steps, name, record)
        self.peers.append(peer)
        peer.play(connection)

    def url(self, path=b"/"):
        host = b"[::1]" if self.listener.socket.family == socket.AF_INET6 else b"127.0.0.1"
        return b"http://%s:%d%s" % (host, self.port, path)

    @property
    def first(self):
        """The first connection's peer, once it has been accepted."""
        return self.peers[0] if self.peers else None

    @property
    def received(self):
        """What the first connection received."""
        return bytes(self.listener.received[0]) if self.listener.received else b""

    def wait_first(self, event, seconds):
        deadline = time.monotonic() + seconds
        while self.first is None and time.monotonic() < deadline:
            time.sleep(0.02)
        left = max(0.0, deadline - time.monotonic())
        return self.first is not None and getattr(self.first, event).wait(left)

    def wait_done(self, seconds=10.0):
        """True once the first connection's script has ended."""
        return self.wait_first("done", seconds)

    def wait_closed(self, seconds=5.0):
        """True once the proxy has closed the first connection."""
        return self.wait_first("closed", seconds)

    def transcript(self):
        return "".join(peer.transcript() for peer in self.peers) or "--- origin: no connection\n"

    def close(self):
        self.listener.close()


class PeerTest(unittest.TestCase):
    """A test case whose scripted peers and programs are stopped after each
    test, and whose peers' transcripts are printed when it fails."""

    def run(self, result=None):
        self._peers = []
        failed_before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result is not None and len(result.failures) + len(result.errors) > failed_before:
            for peer in self._peers:
                sys.stderr.write(peer.transcript())
        return outcome

    def origin(self, steps, **options):
        origin = Origin(steps, **options)
        self.addCleanup(origin.close)
        self._peers.append(origin)
        return origin

    def client(self, steps):
        """A client peer, played by the test on the program's connection."""
        peer = Peer(steps, "client")
        self._peers.append(peer)
        return peer

    def running(self, program=None, **options):
        running = Running(program, **options)
        self.addCleanup(running.close)
        return running
