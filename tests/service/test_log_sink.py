"""The production deployment's log sink, between the program and a /dev/log
of the test's: each one in a mount namespace of its own, the program's
/dev/log the sink's socket (handed over by systemd-socket-activate, as the
socket unit hands it over), the sink's /dev/log the test's recorder.

The program's line goes on byte for byte with the sender's PID, as the
kernel tells it, after its identity; any other datagram is dropped, and
said so; descriptors passed with a line never reach the sink's table; a
stop passes on the lines that wait first, and says what was dropped.
"""

import ast
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import kit

SINK = os.path.join(harness.BUILD_DIR, "log-sink")
STAMP = b"<30>Jan  2 21:45:18 "


def setUpModule():
    kit.require_root_namespaces("the log sink")
    if shutil.which("systemd-socket-activate") is None:
        kit.skip_all("systemd-socket-activate is not installed (Debian: systemd)")


class Socket:
    """Stands where kit.in_namespace wants a recorder: only its path counts."""

    def __init__(self, path):
        self.path = path


class Sink:
    """log-sink on a socket of its own, passing lines on to a recorder."""

    def __init__(self, test_class):
        self.workdir = tempfile.mkdtemp(prefix="wickerferry-sink-")
        os.chmod(self.workdir, 0o755)
        test_class.addClassCleanup(shutil.rmtree, self.workdir, True)
        self.recorder = kit.SyslogRecorder(self.workdir)
        test_class.addClassCleanup(self.recorder.close)
        self.path = os.path.join(self.workdir, "sink")
        self.errors = os.path.join(self.workdir, "sink.err")
        command = kit.in_namespace(["systemd-socket-activate", "--datagram", "-l", self.path,
                                    SINK], self.workdir, self.recorder)
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=errors,
                                            start_new_session=True)
        test_class.addClassCleanup(harness.stop_process, self.process)
        self.sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test_class.addClassCleanup(self.sender.close)
        # A line that comes before the sink asks for credentials has none
        # and is dropped: the sink is ready once one goes on.
        for _ in range(100):
            if os.path.exists(self.path):
                self.sender.sendto(STAMP + b"wickerferry: awake", self.path)
                if harness.wait_until(lambda: self.records(), 0.1, every=0.02):
                    break
            time.sleep(0.05)
        else:
            raise AssertionError("the sink passed no line on")
        self.pid = self.records()[0][0]

    def records(self):
        """(sender PID, bytes) of every line the recorder has had."""
        with open(self.recorder.record, encoding="ascii") as record:
            found = []
            for text in record.read().splitlines()[1:]:
                pid, raw = text.split("\t", 1)
                found.append((int(pid), ast.literal_eval(raw)))
            return found

    def errors_said(self):
        with open(self.errors, "rb") as errors:
            return errors.read()

    def wait_for(self, ending):
        """The first line passed on since the start that ends with `ending`."""
        found = []

        def arrived():
            found[:] = [line for _, line in self.records() if line.endswith(ending)]
            return found

        if not harness.wait_until(arrived, 10, every=0.02):
            raise AssertionError("the sink passed on no line that ends with %r" % ending)
        return found[0]


class LogSink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink(cls)

    def test_the_program_s_line_gets_the_program_s_pid(self):
        request = os.path.join(self.sink.workdir, "request")
        url = b"http://127.0.0.1:%d/sink?q=1" % harness.free_port()
        with open(request, "wb") as out:
            out.write(b"GET " + url + b" HTTP/1.1\r\n\r\n")
        with open(request, "rb") as given:
            # unshare and the shell exec in place: the PID is the program's.
            program = subprocess.Popen(kit.in_namespace([harness.PROGRAM], self.sink.workdir,
                                                        Socket(self.sink.path)),
                                       stdin=given, stdout=subprocess.PIPE)
            answer = program.communicate(timeout=30)[0]
        self.assertTrue(answer.startswith(b"HTTP/1.0 503 "), answer[:80])
        line = self.sink.wait_for(url)
        match = kit.SYSLOG_MESSAGE.match(line)
        self.assertIsNotNone(match, line)
        self.assertEqual(match.group(2, 3, 4),
                         (b"wickerferry", str(program.pid).encode(), b"proxying " + url))

    def test_the_program_s_lines_go_on_and_no_other(self):
        pid = b"[%d]" % os.getpid()
        long_url = b"http://example.org/" + b"a" * 40000
        cases = [
            ("a line", STAMP + b"wickerferry: proxying http://example.org/1",
             STAMP + b"wickerferry" + pid + b": proxying http://example.org/1"),
            ("a line of 40 000 bytes", STAMP + b"wickerferry: proxying " + long_url,
             STAMP + b"wickerferry" + pid + b": proxying " + long_url),
            ("a line without a time stamp", b"<30>wickerferry: proxying http://example.org/2",
             b"<30>wickerferry" + pid + b": proxying http://example.org/2"),
            ("a PID of the sender's own", STAMP + b"wickerferry[7]: proxying x", None),
            ("another identity", STAMP + b"tcpserver: end 4711 status 0", None),
            ("an identity that ends like it", STAMP + b"notwickerferry: x", None),
            ("an identity shorter than it, right after the priority", b"<30>x: y", None),
            ("another priority", b"<8>Jan  2 21:45:18 wickerferry: proxying x", None),
            ("no identity", b"no colon and space here", None),
            ("an empty datagram", b"", None),
            ("a datagram longer than any line", STAMP + b"wickerferry: " + b"a" * 70000, None),
        ]
        for index, (name, sent, expected) in enumerate(cases):
            with self.subTest(name):
                before = len(self.sink.records())
                marker = b"proxying http://example.org/after/%d" % index
                self.sink.sender.sendto(sent, self.sink.path)
                self.sink.sender.sendto(STAMP + b"wickerferry: " + marker, self.sink.path)
                self.sink.wait_for(marker)
                records = self.sink.records()[before:]
                self.assertEqual({sender for sender, _ in records}, {self.sink.pid})
                self.assertEqual([line for _, line in records][:-1],
                                 [] if expected is None else [expected])
        self.assertTrue(harness.wait_until(lambda: b"log-sink: dropped " in self.sink.errors_said(),
                                           10), "the sink did not say that it dropped lines")

    def test_passed_descriptors_never_reach_the_sink(self):
        descriptors = os.path.join("/proc", str(self.sink.pid), "fd")
        held = len(os.listdir(descriptors))
        with open(os.devnull, "rb") as passed:
            rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                       passed.fileno().to_bytes(4, "little") * 200)]
            for index in range(300):
                self.sink.sender.sendmsg([STAMP + b"wickerferry: with descriptors %d" % index],
                                         rights, 0, self.sink.path)
        self.sink.sender.sendto(STAMP + b"wickerferry: after them", self.sink.path)
        self.sink.wait_for(b": after them")
        self.assertEqual(len(os.listdir(descriptors)), held)


class Stop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink(cls)

    def test_a_stop_passes_on_the_lines_that_wait(self):
        # Stopped, the sink takes nothing; the lines wait in its socket, as
        # many as it holds (net.unix.max_dgram_qlen).
        os.kill(self.sink.pid, signal.SIGSTOP)
        sent = 0
        try:
            with contextlib.suppress(BlockingIOError):
                while sent < 50:
                    self.sink.sender.sendto(STAMP + b"wickerferry: waiting %d" % sent,
                                            socket.MSG_DONTWAIT, self.sink.path)
                    sent += 1
            os.kill(self.sink.pid, signal.SIGTERM)
        finally:
            os.kill(self.sink.pid, signal.SIGCONT)
        self.assertGreater(sent, 1)
        self.assertEqual(self.sink.process.wait(10), 0)
        waited = [line for _, line in self.sink.records() if b": waiting " in line]
        self.assertEqual(len(waited), sent)
        self.assertTrue(waited[-1].endswith(b": waiting %d" % (sent - 1)), waited[-1])


class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink(cls)

    def test_each_reason_for_a_drop_is_said_by_the_stop_at_the_latest(self):
        # A foreign line and one that the journal refuses, in one second:
        # the second report may wait for the next second, not be lost.
        self.sink.recorder.close()
        self.sink.sender.sendto(b"not a line of the program's", self.sink.path)
        self.sink.sender.sendto(STAMP + b"wickerferry: proxying http://example.org/lost",
                                self.sink.path)
        os.kill(self.sink.pid, signal.SIGTERM)
        self.assertEqual(self.sink.process.wait(10), 0)
        said = self.sink.errors_said()
        self.assertIn(b"log-sink: dropped 1 line(s): the journal refused them\n", said)
        self.assertIn(b": not the program's\n", said)


if __name__ == "__main__":
    unittest.main()
