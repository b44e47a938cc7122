"""The black-box table: one Row per case, and RowTest, which runs them.

A row says, in this order:

    name         the case in words (the subTest's name)
    request      the bytes the client sends first; "{origin}" in them stands
                 for the scripted origin's 127.0.0.1:PORT
    origin       the origin's steps, played on each connection it accepts
                 (answer() builds the usual ones), or None for no origin
    expect       what the client must receive: bytes (exactly those), a
                 Reply (that whole error reply and nothing else), a check
                 made by one of the functions below, or None (not checked);
                 but for a reply, every Date line's value reads as DATE
    status       the program's exit status
and, by keyword when they differ from their defaults:
    client       what the client does: READS (send the request, read to the
                 end) or another action below
    origin_gets  the bytes the origin's first connection must have received
                 once its script ends, "{origin}" as above (None: not
                 checked; NEVER_CONNECTED: the program must not connect at
                 all)
    wall         seconds within which the whole row is over; also the
                 deadline of each read and wait (default 10)
    cpu          CPU seconds the program may use (default: not checked): a
                 bound well above the real figure, to show a busy loop
    short        True to run the short-watchdog build
    log          the syslog messages of the request ("{origin}" as above),
                 checked where mount namespaces let the test read them

A client's bytes end in RESET when the program reset the connection, so
that an expected reset is part of the expected bytes and an unexpected one
fails the row. A client action is an object with `run(run, request,
seconds)` that returns (output, exit status), `run` being the row's RowRun;
Client is the base of the ones here, and a module may add its own.

Each group of rows is a RowTest class of its own, which ctest runs as a
test of its own:

    class Relay(harness.RowTest):
        ROWS = [
            Row("Content-Length body, no more", GET,
                answer(OK + b"Content-Length: 5\\r\\n\\r\\nhelloEXTRA", hold=15),
                OK + b"Content-Length: 5\\r\\n" + DATED + b"\\r\\nhello", 0),
        ]

        def test_rows(self):
            self.check_rows(self.ROWS)
"""

import contextlib
import dataclasses
import resource
import threading
import time
import typing

from .devlog import UNSHARE, Syslog
from .peer import Expect, Hold, Pause, PeerTest, Send
from .processes import PROGRAM, SHORT_PROGRAM, tcp_pair
from .reads import RESET, read_for, read_until_closed
from .replies import ADDED, Reply, error_reply_pattern, without_dates

# The origin's place in a row's request and log lines.
ORIGIN = b"{origin}"
# A row's origin_gets when the program must never connect to the origin.
NEVER_CONNECTED = "never connected"


# ------------------------------------------------------------ forwarded heads

def origin_head(line, *fields, added=ADDED, host=ORIGIN):
    """A request head as the origin receives it: the request `line` (without
    its end), the Host line the program writes from the target ("{origin}"
    unless told), the client's `fields` that stay (each with its line end),
    the lines the program adds, and the blank line."""
    return line + b"\r\nHost: " + host + b"\r\n" + b"".join(fields) + added + b"\r\n"


# ------------------------------------------------------------ origin scripts

class ReadsAll:
    """An origin's step: reads until `data` and `more` bytes after it have
    come, counted with "{origin}" in `data` as this origin's 127.0.0.1:PORT."""

    def __init__(self, data, more=0, seconds=10):
        self.data, self.more, self.seconds = data, more, seconds

    def play(self, peer, sock):
        authority = b"127.0.0.1:%d" % sock.getsockname()[1]
        count = len(self.data.replace(ORIGIN, authority)) + self.more
        return Expect(count=count, seconds=self.seconds).play(peer, sock)


def answer(*steps, read=b"\r\n\r\n", hold=0.0):
    """An origin's script: it reads the request up to `read` (bytes: the
    marker that ends it, the header block's end unless told; a number: that
    many bytes; a step such as ReadsAll: as it reads), plays `steps` (bytes
    are sent, numbers are pauses in seconds, steps are played as they are),
    then keeps the connection open for `hold` seconds, recording, unless the
    program closes it first."""
    first = (read if hasattr(read, "play") else
             Expect(count=read, seconds=10) if isinstance(read, int) else
             Expect(read, seconds=10))
    played = [Send(step) if isinstance(step, bytes) else
              Pause(step) if isinstance(step, (int, float)) else step for step in steps]
    return [first, *played, *([Hold(hold)] if hold else [])]


# ------------------------------------------------------------ client actions

class Client:
    """Starts the program on a connection of the test (a TCP one when `tcp`,
    so that a reset is one; else a socketpair), plays itself on it, and
    waits for the program to exit."""

    def __init__(self, tcp=False):
        self.tcp = tcp

    def run(self, run, request, seconds):
        running = run.start(pair=tcp_pair if self.tcp else None)
        output = self.play(running, request, seconds)
        return output, running.wait(seconds)

    def play(self, running, request, seconds):
        raise NotImplementedError

    @staticmethod
    def in_background(send):
        """Runs `send` in a thread of its own, so that a program that stops
        reading never blocks the client's reads; a send the program refuses
        ends it quietly."""
        def work():
            with contextlib.suppress(OSError):
                send()

        sender = threading.Thread(target=work, daemon=True)
        sender.start()
        return sender


class Reads(Client):
    """Sends the request (and with `shut` then ends its sending side) while
    it reads until the program closes; then ends its sending side, since the
    program may wait for the client to finish before it closes."""

    def __init__(self, tcp=False, shut=False):
        super().__init__(tcp)
        self.shut = shut

    def play(self, running, request, seconds):
        sender = self.in_background(lambda: self.send(running, request))
        output = read_until_closed(running.client, seconds, mark_reset=True)
        sender.join(seconds)
        with contextlib.suppress(OSError):
            running.shut_write()
        return output

    def send(self, running, request):
        running.send(request)
        if self.shut:
            running.shut_write()


READS = Reads()


class Sends(Reads):
    """Reads as Reads does, sending after the request `body` in pieces of
    `piece` bytes, `pause` seconds before each (and with `shut` then ending
    its sending side)."""

    def __init__(self, body, piece=1 << 18, pause=0.0, shut=False, tcp=True):
        super().__init__(tcp, shut)
        self.body, self.piece, self.pause = body, piece, pause

    def send(self, running, request):
        running.send(request)
        for at in range(0, len(self.body), self.piece):
            if self.pause:
                time.sleep(self.pause)
            running.client.sendall(self.body[at:at + self.piece])
        if self.shut:
            running.shut_write()


class Trickles(Reads):
    """Reads as Reads does, sending the request line at once and the rest
    of the request a byte at a time, `every` seconds apart."""

    def __init__(self, every):
        super().__init__(tcp=False)
        self.every = every

    def send(self, running, request):
        line_end = request.index(b"\r\n") + 2
        running.send(request[:line_end])
        for at in range(line_end, len(request)):
            time.sleep(self.every)
            running.send(request[at:at + 1])


class ReadsSlowly(Client):
    """Reads at about `rate` bytes a second, on a socketpair: its small
    buffers leave the program's write waiting for the reader within moments."""

    def __init__(self, rate):
        super().__init__(tcp=False)
        self.rate = rate

    def play(self, running, request, seconds):
        running.send(request)
        data = bytearray()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                chunk = running.client.recv(self.rate // 20)
            except ConnectionResetError:
                data += RESET
                break
            if not chunk:
                break
            data += chunk
            time.sleep(0.05)
        with contextlib.suppress(OSError):
            running.shut_write()
        return bytes(data)


class ClosesAfter(Client):
    """Sends the request, reads until `count` bytes have come (none when 0),
    then closes its end at once; returns what it read."""

    def __init__(self, count=0, tcp=False):
        super().__init__(tcp)
        self.count = count

    def play(self, running, request, seconds):
        sender = self.in_background(lambda: running.send(request))
        data = bytearray()
        if self.count:
            read_for(running.client, data, seconds, lambda got: len(got) >= self.count)
        sender.join(seconds)
        running.client.close()
        return bytes(data)


class Stalls(Client):
    """Sends the request, then neither reads nor closes."""

    def play(self, running, request, seconds):
        self.in_background(lambda: running.send(request))
        return b""


# ------------------------------------------------------------ checks of the client's bytes

def exactly(expected):
    """Exactly `expected`; the lengths are compared first, so that a large
    body that differs is not printed whole."""
    def check(test, output):
        output = without_dates(output)
        test.assertEqual(len(output), len(expected), output[:300])
        test.assertTrue(output == expected, "the bytes differ: %r" % output[:300])
    return check


def starts_with(expected):
    def check(test, output):
        output = without_dates(output)
        test.assertEqual(output[:len(expected)], expected)
    return check


def ends_with(expected):
    def check(test, output):
        output = without_dates(output)
        test.assertEqual(output[-len(expected):], expected)
    return check


def then_reply(before, reply):
    """`before`, then the whole `reply` and nothing else."""
    pattern = error_reply_pattern(*reply)

    def check(test, output):
        test.assertTrue(output.startswith(before), output[:300])
        test.assertIsNotNone(pattern.match(output, len(before)),
                             "not the %d %s reply after %d bytes: %r"
                             % (reply.status, reply.text, len(before), output[len(before):][:400]))
    return check


def then_only(head, byte):
    """`head`, then one or more copies of `byte` and nothing more."""
    def check(test, output):
        output = without_dates(output)
        test.assertTrue(output.startswith(head), output[:300])
        rest = output[len(head):]
        test.assertGreater(len(rest), 0)
        test.assertEqual(rest, byte * len(rest))
    return check


def check_output(test, expect, output):
    if expect is None:
        return
    if isinstance(expect, Reply):
        expect = then_reply(b"", expect)
    elif isinstance(expect, bytes):
        expect = exactly(expect)
    expect(test, output)


# ------------------------------------------------------------ the row and its runner

@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    request: bytes
    origin: typing.Optional[list]
    expect: typing.Any
    status: int
    client: Client = READS
    origin_gets: typing.Any = None
    wall: float = 10.0
    cpu: typing.Optional[float] = None
    short: bool = False
    log: typing.Optional[list] = None


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class RowRun:
    """One row's run as its client action sees it: the `test`, the
    `program` the row runs, and start(), which starts that program on a
    connection of the test (the row's syslog and prefix in place) and keeps
    it in `running`."""

    def __init__(self, test, program, syslog, prefix):
        self.test = test
        self.program = program
        self.syslog = syslog
        self.prefix = prefix
        self.running = None

    def start(self, pair=None):
        self.running = self.test.running(self.program, syslog=self.syslog, pair=pair,
                                         prefix=self.prefix)
        return self.running


class RowTest(PeerTest):
    """A test case whose rows run one after another, each a subTest."""

    def check_rows(self, rows):
        for row in rows:
            with self.subTest(row.name):
                self.check_row(row)

    def check_row(self, row, prefix=None, slowdown=1.0):
        """Runs `row` (its program under `prefix`, a command that execs it,
        with its time bounds stretched by `slowdown`); returns the program's
        standard error."""
        origin = self.origin(row.origin) if row.origin is not None else None
        authority = b"127.0.0.1:%d" % origin.port if origin else b"127.0.0.1:0"
        request = row.request.replace(ORIGIN, authority)
        seconds = row.wall * slowdown
        syslog = None
        if row.log is not None and UNSHARE is not None:
            syslog = Syslog()
            self.addCleanup(syslog.close)
        run = RowRun(self, SHORT_PROGRAM if row.short else PROGRAM, syslog, prefix)
        cpu, started = child_cpu_seconds(), time.monotonic()
        output, status = row.client.run(run, request, seconds)
        wall, cpu = time.monotonic() - started, child_cpu_seconds() - cpu
        errors = run.running.stderr() if run.running else b""
        check_output(self, row.expect, output)
        self.assertEqual(status, row.status, errors[-3000:])
        if syslog is not None:
            self.assertEqual(syslog.messages(),
                             [line.replace(ORIGIN, authority) for line in row.log])
        if row.origin_gets is NEVER_CONNECTED:
            self.assertEqual(origin.listener.received, [], "the program connected")
        elif row.origin_gets is not None:
            self.assertTrue(origin.wait_done(seconds), "the origin's script did not end")
            self.assertEqual(origin.received, row.origin_gets.replace(ORIGIN, authority))
        self.assertLess(wall, seconds, "wall seconds")
        if row.cpu is not None:
            self.assertLess(cpu, row.cpu * slowdown, "CPU seconds")
        return errors
