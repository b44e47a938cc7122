"""The production deployment's log sink, between the program and a /dev/log
of the test's: each one in a mount namespace of its own, the program's
/dev/log the sink's socket (handed over by systemd-socket-activate, as the
socket unit hands it over), the sink's /dev/log the test's recorder.

A line goes on byte for byte with the sender's PID after its identifier;
anything else goes on as it came; descriptors passed with a line never
reach the sink's table.
"""

import ast
import os
import shutil
import socket
import subprocess
import tempfile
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


class LogSink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="wickerferry-sink-")
        os.chmod(cls.workdir, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.recorder = kit.SyslogRecorder(cls.workdir)
        cls.addClassCleanup(cls.recorder.close)
        cls.socket_path = os.path.join(cls.workdir, "sink")
        command = kit.in_namespace(["systemd-socket-activate", "--datagram", "-l",
                                    cls.socket_path, SINK], cls.workdir, cls.recorder)
        cls.sink = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        cls.addClassCleanup(harness.stop_process, cls.sink)
        if not harness.wait_until(lambda: os.path.exists(cls.socket_path), 10, every=0.02):
            raise AssertionError("the sink's socket did not appear")
        # The first line starts the sink, which asks for credentials from
        # then on: it goes first, and on unchanged.
        cls.sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.addClassCleanup(cls.sender.close)
        cls.send_and_take(STAMP + b"wickerferry: awake")
        cls.sink_pid = cls.records()[0][0]

    @classmethod
    def records(cls):
        """(sender PID, bytes) of every line the recorder has had."""
        with open(cls.recorder.record, encoding="ascii") as record:
            found = []
            for text in record.read().splitlines()[1:]:
                pid, raw = text.split("\t", 1)
                found.append((int(pid), ast.literal_eval(raw)))
            return found

    @classmethod
    def send_and_take(cls, line):
        """Sends `line` to the sink; returns what reached the recorder for it."""
        before = len(cls.records())
        cls.sender.sendto(line, cls.socket_path)
        if not harness.wait_until(lambda: len(cls.records()) > before, 10, every=0.02):
            raise AssertionError("the sink passed nothing on for %r" % line[:80])
        return cls.records()[before]

    def test_the_program_s_line_gets_the_program_s_pid(self):
        request = os.path.join(self.workdir, "request")
        url = b"http://127.0.0.1:%d/sink?q=1" % harness.free_port()
        with open(request, "wb") as out:
            out.write(b"GET " + url + b" HTTP/1.1\r\n\r\n")
        before = len(self.records())
        with open(request, "rb") as given:
            # unshare and the shell exec in place: the PID is the program's.
            program = subprocess.Popen(kit.in_namespace([harness.PROGRAM], self.workdir,
                                                        Socket(self.socket_path)),
                                       stdin=given, stdout=subprocess.PIPE)
            answer = program.communicate(timeout=30)[0]
        self.assertTrue(answer.startswith(b"HTTP/1.0 503 "), answer[:80])
        self.assertTrue(harness.wait_until(lambda: len(self.records()) > before, 10, every=0.02))
        sender, line = self.records()[before]
        self.assertEqual(sender, self.sink_pid)
        match = kit.SYSLOG_MESSAGE.match(line)
        self.assertIsNotNone(match, line)
        self.assertEqual(match.group(2, 3, 4),
                         (b"wickerferry", str(program.pid).encode(), b"proxying " + url))

    def test_lines_go_on_byte_for_byte(self):
        pid = str(os.getpid()).encode()
        long_url = b"http://example.org/" + b"a" * 40000
        cases = [
            ("a line", STAMP + b"wickerferry: proxying http://example.org/",
             STAMP + b"wickerferry[" + pid + b"]: proxying http://example.org/"),
            ("a line of 40 000 bytes", STAMP + b"wickerferry: proxying " + long_url,
             STAMP + b"wickerferry[" + pid + b"]: proxying " + long_url),
            ("a PID already there", STAMP + b"wickerferry[7]: proxying x",
             STAMP + b"wickerferry[7]: proxying x"),
            ("no identifier", b"no colon and space here", b"no colon and space here"),
            ("an empty line", b"", b""),
        ]
        for name, sent, expected in cases:
            with self.subTest(name):
                sender, line = self.send_and_take(sent)
                self.assertEqual(line, expected)
                self.assertEqual(sender, self.sink_pid)

    def test_passed_descriptors_never_reach_the_sink(self):
        descriptors = os.path.join("/proc", str(self.sink_pid), "fd")
        held = len(os.listdir(descriptors))
        with open(os.devnull, "rb") as passed:
            rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                       passed.fileno().to_bytes(4, "little") * 200)]
            for index in range(300):
                self.sender.sendmsg([STAMP + b"wickerferry: with descriptors %d" % index], rights,
                                    0, self.socket_path)
        self.sender.sendto(STAMP + b"wickerferry: after them", self.socket_path)
        self.assertTrue(harness.wait_until(
            lambda: any(line.endswith(b"]: after them") for _, line in self.records()), 10,
            every=0.02), "the sink passed on no line after the descriptors")
        self.assertEqual(len(os.listdir(descriptors)), held)


if __name__ == "__main__":
    unittest.main()
