"""The production deployment's super-server, the listener, on a loopback
port: it starts one process per connection with the connection as its
standard input and output and nothing else of its own, holds to its limit
of processes at once, records each one with -v, and outlasts what it
cannot do: a program it cannot run, a descriptor table that is full.
"""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

LISTENER = os.path.join(harness.BUILD_DIR, "listener")
# Reads a line and answers it, with what the process was given: its
# descriptors and its blocked signals.
ECHO = r"""
import os, sys
line = sys.stdin.readline().strip()
blocked = [row.split()[1] for row in open("/proc/self/status") if row.startswith("SigBlk:")][0]
fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))[:-1]  # the last is listdir's own
sys.stdout.write("%s fds=%s blocked=%s args=%s\n" % (line, fds, blocked, sys.argv[1:]))
"""


class Listener:
    """The listener on a free port, its standard error kept."""

    def __init__(self, test, *arguments, options=(), limits=None, blocked=(), ignored=()):
        self.port = harness.free_port()
        self.errors = tempfile.TemporaryFile()

        def prepare():
            if limits is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, limits)
            signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        self.process = subprocess.Popen(
            [LISTENER, *options, "127.0.0.1", str(self.port), *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors,
            preexec_fn=prepare)
        test.addCleanup(self.errors.close)
        test.addCleanup(harness.stop_process, self.process)
        if not harness.wait_listening("127.0.0.1", self.port, self.process):
            raise AssertionError("the listener did not listen: %s" % self.stderr())
        # That try was a connection, with a process of its own: its record
        # is left out of what the tests read.
        self.skipped = 0
        if "-v" in options:
            harness.wait_until(lambda: " end " in self.stderr(), 10)
            self.skipped = len(self.stderr())

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def ask(self, connection, line):
        connection.sendall(line + b"\n")
        return connection.makefile("rb").readline()

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")[getattr(self, "skipped", 0):]


def echo_program(*arguments):
    return [sys.executable, "-c", ECHO, *arguments]


class Serving(unittest.TestCase):
    def test_a_request_through_the_real_program(self):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "page"), "wb") as page:
                page.write(b"through the listener\n")
            origin = harness.WebOrigin(directory)
            self.addCleanup(origin.close)
            listener = Listener(self, "8", harness.PROGRAM, options=("-v",))
            done = harness.curl("http://127.0.0.1:%d" % listener.port, origin.url("/page"))
            self.assertEqual(done.stdout, b"through the listener\n")
            self.assertTrue(harness.wait_until(lambda: " status 0" in listener.stderr(), 10),
                            listener.stderr())
            started, ended = listener.stderr().splitlines()
            self.assertRegex(started, r"^listener: pid (\d+) from 127\.0\.0\.1:\d+ to "
                                      r"127\.0\.0\.1:%d$" % listener.port)
            pid = started.split()[2]
            self.assertEqual(ended, "listener: end %s status 0" % pid)

    def test_the_process_gets_the_connection_its_arguments_and_no_blocked_signal(self):
        # Started with signals blocked and with descriptors above 2 of its
        # own (the listening socket), the listener passes on neither.
        listener = Listener(self, "8", *echo_program("one", "two"), options=("-t", "3"),
                            blocked=(signal.SIGALRM, signal.SIGUSR1))
        with listener.connect() as connection:
            answer = listener.ask(connection, b"hello")
        self.assertEqual(answer, b"hello fds=[0, 1, 2] blocked=0000000000000000 "
                                 b"args=['one', 'two']\n")

    def test_an_ending_by_signal_is_recorded_as_such(self):
        listener = Listener(self, "8", "/bin/sh", "-c", "kill -KILL $$", options=("-v",))
        with listener.connect() as connection:
            self.assertEqual(connection.recv(1), b"")
        self.assertTrue(harness.wait_until(lambda: "end" in listener.stderr(), 10))
        self.assertRegex(listener.stderr().splitlines()[-1], r"^listener: end \d+ signal 9$")


class Limit(unittest.TestCase):
    def test_a_connection_past_the_limit_waits_for_a_process_to_end(self):
        listener = Listener(self, "2", *echo_program(), options=("-t", "4"))
        first, second, third = (listener.connect() for _ in range(3))
        try:
            # Two processes run; the third connection waits in the queue.
            third.sendall(b"third\n")
            third.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                third.recv(1)
            self.assertTrue(listener.ask(first, b"first").startswith(b"first "))
            third.settimeout(10)
            self.assertTrue(third.makefile("rb").readline().startswith(b"third "))
            self.assertTrue(listener.ask(second, b"second").startswith(b"second "))
            # Every slot came back: two more at once are served.
            with listener.connect() as fourth, listener.connect() as fifth:
                fourth.sendall(b"fourth\n")
                self.assertTrue(listener.ask(fifth, b"fifth").startswith(b"fifth "))
        finally:
            for connection in (first, second, third):
                connection.close()

    def test_slots_come_back_when_started_with_child_ends_ignored(self):
        # An ignored SIGCHLD, which an exec keeps, would have the kernel
        # reap the processes unseen and their slots never come back.
        listener = Listener(self, "1", *echo_program(), ignored=(signal.SIGCHLD,),
                            blocked=(signal.SIGCHLD,))
        for word in (b"one", b"two", b"three"):
            with listener.connect() as connection:
                self.assertTrue(listener.ask(connection, word).startswith(word + b" "))


class Failures(unittest.TestCase):
    def test_what_it_cannot_start_with_ends_it_with_its_status(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = str(taken.getsockname()[1])
        cases = [
            ("no program", ["127.0.0.1", port, "8"], 100),
            ("a concurrency of 0", ["127.0.0.1", port, "0", "/bin/true"], 100),
            ("a thread count of 17", ["-t", "17", "127.0.0.1", port, "8", "/bin/true"], 100),
            ("a name for an address", ["localhost", port, "8", "/bin/true"], 100),
            ("its port taken", ["127.0.0.1", port, "8", "/bin/true"], 111),
        ]
        for name, arguments, status in cases:
            with self.subTest(name):
                done = subprocess.run([LISTENER, *arguments], capture_output=True, timeout=10)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr.startswith(b"listener: "), done.stderr)

    def test_a_program_it_cannot_run_closes_the_connection_and_serving_goes_on(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        program = os.path.join(directory, "program")
        shutil.copy(sys.executable, program)
        listener = Listener(self, "8", program, "-c", ECHO, options=("-t", "2"))
        os.chmod(program, 0o644)
        for _ in range(3):
            with listener.connect() as connection:
                self.assertEqual(connection.recv(100), b"")
        self.assertIn("cannot run %s: Permission denied" % program, listener.stderr())
        self.assertLessEqual(listener.stderr().count("\n"), 2, "at most one report a second")
        os.chmod(program, 0o755)
        with listener.connect() as connection:
            self.assertTrue(listener.ask(connection, b"back").startswith(b"back "))

    def test_a_full_descriptor_table_holds_the_connection_without_spinning(self):
        # Four descriptors: 0 to 2 and the listening socket, none to accept.
        listener = Listener(self, "8", *echo_program(), limits=(4, 4))
        with listener.connect() as connection:
            connection.sendall(b"waiting\n")
            time.sleep(2)
            with open("/proc/%d/stat" % listener.process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            cpu_seconds = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            self.assertLess(cpu_seconds, 0.5, "the listener spins on a full table")
            connection.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                connection.recv(1)
        self.assertEqual(listener.process.poll(), None)


if __name__ == "__main__":
    unittest.main()
