"""scripts/serve.sh refuses an address that is none or that it cannot listen
on, before it builds anything or prints its banner; and, where nothing takes
the log lines on /dev/log, it prints each request's line itself."""

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts/serve.sh")
ACCEPTED = ("WICKERFERRY_LISTEN is ADDRESS:PORT: a numeric IPv4 address or a bracketed IPv6"
            " one, and a port from 1 to 65535")


def serve(address, **environment):
    return subprocess.run(["sh", SCRIPT], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, WICKERFERRY_LISTEN=address, **environment))


class UnusableAddress(unittest.TestCase):
    def test_fails_clearly_without_a_banner(self):
        with contextlib.closing(socket.socket()) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            cases = (
                ("taken", "127.0.0.1:%d" % taken.getsockname()[1], "Address already in use"),
                ("not of this machine", "192.0.2.1:3128", "Cannot assign requested address"),
            )
            for name, address, reason in cases:
                with self.subTest(name):
                    done = serve(address)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, "")
                    self.assertIn("cannot listen on %s: %s" % (address, reason), done.stderr)

    def test_says_what_is_accepted_for_what_is_no_address(self):
        for name, address in (("a port alone", "3129"), ("a name", "localhost:3129"),
                              ("a port over 65535", "127.0.0.1:99999"),
                              ("port 0", "127.0.0.1:0"), ("a port that is a word", "127.0.0.1:abc"),
                              ("IPv6 without brackets", "::1:3128"),
                              ("IPv4 in brackets", "[127.0.0.1]:3128"),
                              ("three numbers", "127.0.1:3128"), ("no port", "127.0.0.1")):
            with self.subTest(name):
                done = serve(address)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr.splitlines(),
                                 ["serve.sh: %r is no address to listen on." % address,
                                  ACCEPTED + ", as 127.0.0.1:3128 or [::1]:3128."])


class LogLines(unittest.TestCase):
    def test_prints_each_request_s_line_without_a_syslog(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("the script's own /dev/log needs root and unshare (Debian: util-linux)")
        harness.require("curl", "systemd-socket-activate")
        with contextlib.closing(socket.socket()) as free:
            free.bind(("127.0.0.1", 0))
            port = free.getsockname()[1]
        files = tempfile.TemporaryDirectory(prefix="wickerferry-serve-")
        self.addCleanup(files.cleanup)
        origin = harness.WebOrigin(files.name)
        output = tempfile.NamedTemporaryFile(prefix="wickerferry-serve-")
        process = subprocess.Popen(
            ["sh", SCRIPT], stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            start_new_session=True,
            env=dict(os.environ, WICKERFERRY_LISTEN="127.0.0.1:%d" % port,
                     WICKERFERRY_SHOW_LOG="yes", WICKERFERRY_PROGRAM=harness.PROGRAM))
        try:
            self.assertTrue(harness.wait_listening("127.0.0.1", port, process))
            done = harness.curl("http://127.0.0.1:%d" % port, origin.url("/serve-log"))
            self.assertEqual(done.returncode, 0, done.stderr)
            line = "proxying %s" % origin.url("/serve-log")
            deadline = time.monotonic() + 10
            while line not in self.read(output) and time.monotonic() < deadline:
                time.sleep(0.1)
            text = self.read(output)
            self.assertIn("Each request's log line is printed here", text)
            self.assertRegex(text, r"(?m)^log: [A-Z][a-z]{2} [ \d]\d [\d:]{8} wickerferry: "
                             + line.replace("?", r"\?").replace(".", r"\.") + "$")
        finally:
            harness.stop_process(process)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, 9)
            output.close()
            origin.close()

    @staticmethod
    def read(output):
        with open(output.name, encoding="utf-8", errors="replace") as text:
            return text.read()


if __name__ == "__main__":
    unittest.main()
