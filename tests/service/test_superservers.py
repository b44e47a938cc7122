"""The shipped xinetd service and inetd line, and tcpserver as run by hand,
each under the real super-server.

Each runs the installed program from a DESTDIR, on a free loopback port
(the shipped files with only their port and program path changed), in a
mount namespace whose /dev/log is the test's. Through it: curl over http
and https (CONNECT) to local origins, and a browser page's burst, 600 GETs
and 600 CONNECTs 60 at a time, every answer checked; not one may fail or be
refused. For every request the program's syslog line is there, and the
super-server's own record of the same process (the PID the line came
from): the client's address and an exit status of 0. The super-server logs
no warning of its own.

openbsd-inetd cannot be installed beside xinetd (the packages conflict), so
scripts/test.sh unpacks it into build-packages/ of the source tree.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import burst
import harness
import kit


def setUpModule():
    kit.require_root_namespaces("every super-server here")


def tearDownModule():
    kit.remove_installed_tree()


class Record:
    """What a super-server wrote about one process it started."""

    def __init__(self):
        self.client = None
        self.status = None

    def __repr__(self):
        return "client=%s status=%s" % (self.client, self.status)


class SuperServerCases:
    """The tests every super-server passes; a subclass gives the command that
    starts it (command) and reads its records of the processes it ran
    (records)."""

    NAME = ""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="wickerferry-%s-" % cls.NAME)
        os.chmod(cls.workdir, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.origins = kit.Origins(cls.workdir)
        cls.addClassCleanup(cls.origins.close)

    def setUp(self):
        self.start()

    def start(self, **options):
        """Starts the super-server (with `options` for command()) on a free port."""
        self.syslog = kit.SyslogRecorder(self.workdir)
        self.addCleanup(self.syslog.close)
        self.port = harness.free_port()
        self.output = os.path.join(self.workdir, "%s.%s.output" % (self.NAME, self.id()))
        self.server = kit.Started(
            kit.in_namespace(self.command(**options), self.workdir, self.syslog), self.output,
            self.port)
        self.addCleanup(self.server.close)

    def program_lines(self):
        return [line for line in self.syslog.lines() if line.ident == "wickerferry"]

    def assert_each_request_recorded(self, expected):
        """The program logged exactly the `expected` targets (a list, each
        once per request), and the super-server recorded each of those
        processes with the client 127.0.0.1 and exit status 0."""

        def complete():
            lines, records = self.program_lines(), self.records()
            return len(lines) >= len(expected) and all(
                records.get(line.sender, Record()).status is not None for line in lines)

        harness.wait_until(complete, 15)
        lines, records = self.program_lines(), self.records()
        logged = sorted(re.sub(r"^proxying ", "", line.message) for line in lines)
        self.assertEqual(logged, sorted(expected))
        wrong = {line.sender: records.get(line.sender) for line in lines
                 if repr(records.get(line.sender)) != "client=127.0.0.1 status=0"}
        self.assertEqual(wrong, {}, "processes without a record of client and status 0:\n"
                         + self.server.read_output()[-3000:])

    def test_curl_fetches_http_and_https(self):
        for origin in (self.origins.http, self.origins.https):
            with self.subTest(origin.scheme):
                self.assertIsNone(self.origins.fetch(self.port, origin))
        self.assert_each_request_recorded(
            ["http://127.0.0.1:%d/blob" % self.origins.http.port,
             "127.0.0.1:%d" % self.origins.https.port])
        self.assertEqual(self.warnings(), [])

    def test_burst_of_a_page_is_served_whole(self):
        origin = burst.BurstOrigin()
        self.addCleanup(origin.close)
        for connect in (False, True):
            with self.subTest(connect=connect):
                outcome = burst.burst(("127.0.0.1", self.port), connect=connect, origin=origin)
                self.assertTrue(outcome, outcome.summary() + "\n" + self.server.read_output()[-3000:]
                                + "\n".join(map(repr, self.syslog.lines()[-20:])))
        self.assert_each_request_recorded(
            [origin.url(index) for index in range(burst.COUNT)]
            + ["127.0.0.1:%d" % origin.port] * burst.COUNT)

    def warnings(self):
        """The super-server's own syslog lines at priority warning or above."""
        return [line for line in self.syslog.lines()
                if line.ident == self.NAME and line.priority & 7 <= 4]


def shipped(example, changes):
    """The installed example with the regular expressions' groups replaced."""
    return kit.replace_groups(kit.read_text(kit.installed(kit.EXAMPLES_DIR + "/" + example)),
                              changes)


class Xinetd(SuperServerCases, unittest.TestCase):
    """xinetd logs to a file of the test here, as `log_type = FILE` does:
    under a burst, a syslog line of xinetd's is now and then lost (its send
    to a full /dev/log queue is interrupted by the signal of a child's exit).
    The refused client is logged as shipped, to the system log."""

    NAME = "xinetd"
    START = re.compile(r"^[\d/@:]+: START: wickerferry pid=(\d+) from=(\S+)$", re.M)
    EXIT = re.compile(r"^[\d/@:]+: EXIT: wickerferry status=(\d+) pid=(\d+) duration=\d+\(sec\)$",
                      re.M)

    @classmethod
    def setUpClass(cls):
        if shutil.which("xinetd") is None:
            raise unittest.SkipTest("xinetd is not installed (scripts/test.sh installs it, as root)")
        super().setUpClass()

    def command(self, to_syslog=False):
        self.log = os.path.join(self.workdir, "xinetd.%s.log" % self.id())
        changes = [(r"^\s*port\s*=\s*(\d+)$", str(self.port)),
                   (r"^\s*server\s*=\s*(\S+)$", kit.installed(kit.PROGRAM))]
        if not to_syslog:
            changes.append((r"^\s*log_type\s*=\s*(SYSLOG daemon info)$", "FILE " + self.log))
        config = os.path.join(self.workdir, "wickerferry.xinetd")
        with open(config, "w", encoding="utf-8") as out:
            out.write(shipped("wickerferry.xinetd", changes))
        return ["xinetd", "-dontfork", "-pidfile", os.path.join(self.workdir, "xinetd.pid"),
                "-f", config]

    def records(self):
        records = {}
        text = kit.read_text(self.log) if os.path.exists(self.log) else ""
        for pid, client in self.START.findall(text):
            records.setdefault(int(pid), Record()).client = client
        for status, pid in self.EXIT.findall(text):
            records.setdefault(int(pid), Record()).status = int(status)
        return records

    def test_refused_client_is_logged_with_its_address(self):
        self.server.close()
        self.syslog.close()
        self.start(to_syslog=True)
        done = harness.curl("http://127.0.0.1:%d" % self.port, self.origins.http.url("/blob"),
                            "--interface", "127.0.0.2", seconds=20)
        self.assertNotEqual(done.returncode, 0)
        def failed():
            return [line.message for line in self.syslog.lines()
                    if line.message.startswith("FAIL: ")]

        harness.wait_until(failed, 15)
        self.assertEqual(failed(), ["FAIL: wickerferry address from=127.0.0.2"])
        self.assertEqual(self.program_lines(), [])


def openbsd_inetd():
    """The openbsd-inetd program: the installed one, else the unpacked package."""
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "openbsd-inetd"],
                               capture_output=True, text=True).stdout
    if installed.endswith(" installed") and os.path.exists("/usr/sbin/inetd"):
        return "/usr/sbin/inetd"
    unpacked = os.path.join(harness.SOURCE_DIR, "build-packages/openbsd-inetd/usr/sbin/inetd")
    return unpacked if os.access(unpacked, os.X_OK) else None


class Inetd(SuperServerCases, unittest.TestCase):
    """openbsd-inetd with -l (it logs each connection with the client's
    address, from the process it starts) and -d (each exit status)."""

    NAME = "inetd"
    CONNECTION = re.compile(r"^connection from (\S+), service \d+ \(tcp4\)$")
    REAPED = re.compile(r"^(\d+) reaped, status ([0-9a-f]+)$", re.M)

    @classmethod
    def setUpClass(cls):
        cls.program = openbsd_inetd()
        if cls.program is None:
            raise unittest.SkipTest("openbsd-inetd is neither installed nor unpacked: run"
                                    " scripts/test.sh, which unpacks it into build-packages/")
        super().setUpClass()

    def command(self):
        config = os.path.join(self.workdir, "inetd.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write(shipped("inetd.conf", ((r"^127\.0\.0\.1:(\d+)\s", str(self.port)),
                                             (r"^127\.0\.0\.1:\d+\s.*\s(/\S+)\s+wickerferry$",
                                              kit.installed(kit.PROGRAM)))))
        return [self.program, "-d", "-l", config]

    def records(self):
        records = {}
        for line in self.syslog.lines():
            connection = self.CONNECTION.match(line.message)
            if line.ident == "inetd" and connection:
                records.setdefault(line.sender, Record()).client = connection.group(1)
        for pid, status in self.REAPED.findall(self.server.read_output()):
            status = int(status, 16)
            records.setdefault(int(pid), Record()).status = status >> 8 if status & 0x7f == 0 \
                else "signal %d" % (status & 0x7f)
        return records

    def warnings(self):
        return super().warnings() + [line for line in self.server.read_output().splitlines()
                                     if "tcp6" in line]


class RecordsInOutput(SuperServerCases):
    """A super-server that writes a line when it starts a process (PID:
    its ID and the client) and one when the process ends (END: its ID and
    status)."""

    PID = END = None

    def records(self):
        records = {}
        output = self.server.read_output()
        for pid, client in self.PID.findall(output):
            records.setdefault(int(pid), Record()).client = client
        for pid, status in self.END.findall(output):
            records.setdefault(int(pid), Record()).status = int(status)
        return records


class Tcpserver(RecordsInOutput, unittest.TestCase):
    """ucspi-tcp's tcpserver started by hand with the options of the
    production unit (256 processes at once, a listen queue of 1024, no name
    or ident lookups), with -u and -g in place of the unit's dynamic user."""

    NAME = "tcpserver"
    PID = re.compile(r"^tcpserver: pid (\d+) from (\S+)$", re.M)
    END = re.compile(r"^tcpserver: end (\d+) status (\d+)$", re.M)

    @classmethod
    def setUpClass(cls):
        if shutil.which("tcpserver") is None:
            raise unittest.SkipTest("tcpserver is not installed (Debian: ucspi-tcp)")
        super().setUpClass()

    def command(self):
        return ["tcpserver", "-v", "-H", "-R", "-l", "0", "-c", "256", "-b", "1024",
                "-u", "65534", "-g", "65534", "--", "127.0.0.1", str(self.port),
                kit.installed(kit.PROGRAM)]


class Listener(RecordsInOutput, unittest.TestCase):
    """The production deployment's own listener, installed, started by hand
    as the production unit starts it (256 processes at once, four accepting
    threads), with setpriv's user in place of the unit's dynamic user."""

    NAME = "listener"
    PID = re.compile(r"^listener: pid (\d+) from ([0-9.]+):\d+ to \S+$", re.M)
    END = re.compile(r"^listener: end (\d+) status (\d+)$", re.M)

    @classmethod
    def setUpClass(cls):
        if shutil.which("setpriv") is None:
            raise unittest.SkipTest("setpriv is not installed (Debian: util-linux)")
        super().setUpClass()

    def command(self):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                kit.installed("libexec/wickerferry/listener"), "-v", "-t", "4", "127.0.0.1",
                str(self.port), "256", kit.installed(kit.PROGRAM)]


if __name__ == "__main__":
    unittest.main()
