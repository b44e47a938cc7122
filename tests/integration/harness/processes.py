"""The program's processes: run by hand on one end of a connection of the
test, as a super-server would run it, or under the socket activator; and
the helpers that start, wait for and stop any server process of a test.

The built programs are found through WICKERFERRY (the release build),
WICKERFERRY_SHORT (the build whose watchdog runs out after
WICKERFERRY_SHORT_IDLE_SECONDS), WICKERFERRY_SOURCE_DIR and
WICKERFERRY_BUILD_DIR, which ctest sets.
"""

import contextlib
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from .devlog import UNSHARE, Syslog, wrap_with_syslog
from .reads import read_until_closed

PROGRAM = os.environ.get("WICKERFERRY", "")
SHORT_PROGRAM = os.environ.get("WICKERFERRY_SHORT", "")
SHORT_IDLE_SECONDS = float(os.environ.get("WICKERFERRY_SHORT_IDLE_SECONDS", "2"))
SOURCE_DIR = os.environ.get("WICKERFERRY_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("WICKERFERRY_BUILD_DIR", "")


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
            raise AssertionError("the program did not exit within %.1f s" % timeout) from None

    def stderr(self):
        return self.process.stderr.read() if self.process.stderr else b""

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()
        self.client.close()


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


def wait_listening(address, port, process, seconds=10.0):
    """True once `port` takes connections; False when `process` ends first or time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        with contextlib.closing(socket.socket()) as probe:
            if probe.connect_ex((address, port)) == 0:
                return True
        time.sleep(0.05)
    return False


def wait_until(condition, seconds, every=0.1):
    """Polls `condition` for up to `seconds`; returns its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(every)
    return condition()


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
    """The program under systemd-socket-activate, as the README runs it.

    With `syslog`, each process runs with that /dev/log; `env` is the
    activator's environment, which the program inherits.
    """

    def __init__(self, program=None, address="127.0.0.1", *, syslog=None, env=None):
        if shutil.which("systemd-socket-activate") is None:
            raise unittest.SkipTest("systemd-socket-activate is not installed (Debian: systemd)")
        self.port = free_port(address=address)
        self.address = address
        command = ["systemd-socket-activate", "--inetd", "-a", "-l",
                   "%s:%d" % (address, self.port), program or PROGRAM]
        if syslog is not None:
            command = wrap_with_syslog(command, syslog)
        self.process = subprocess.Popen(
            command,
            # It logs every connection: a pipe nobody reads would fill and
            # stop it accepting.
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
        )
        if not wait_listening(address, self.port, self.process):
            self.close()
            raise AssertionError("systemd-socket-activate did not start listening")

    @property
    def proxy_url(self):
        return "http://%s:%d" % (self.address, self.port)

    def close(self):
        stop_process(self.process)


class Background(threading.Thread):
    """Runs `work` in a thread and keeps what it returns or raises."""

    def __init__(self, work):
        super().__init__(daemon=True)
        self.work = work
        self.result = None
        self.error = None
        self.start()

    def run(self):
        try:
            self.result = self.work()
        except Exception as error:  # re-raised in the test by outcome()
            self.error = error

    def outcome(self, timeout=20.0):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("background work still running after %.0f s" % timeout)
        if self.error is not None:
            raise self.error
        return self.result
