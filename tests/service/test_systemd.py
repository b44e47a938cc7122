"""The shipped systemd units under a real systemd, booted as PID 1 of a box
of its own (systemd_boot): the production deployment (listener instances
behind one address, connections spread by nftables) and the per-connection
socket units. Through each, curl fetches http:// and https:// (CONNECT)
URLs, a browser's burst of 600 requests, 60 at a time, has every answer
checked, and the journal holds the program's syslog line of each request
and the super-server's record of the connection: the listener's, in the
instance's own journal namespace, when its connection log is on, and
systemd's for a unit per connection.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import kit
from systemd_boot import Installed, SystemdBox, refusal

HERE = os.path.dirname(os.path.abspath(__file__))
BURST = os.path.join(HERE, "burst.py")
PROBE = "/run/wickerferry-test/probe"
ATTEMPTS = ("kill", "ptrace", "process_vm_readv", "pidfd_open", "proc_mem")
BODY = os.urandom(3 << 20)


def setUpModule():
    reason = refusal()
    if reason is None and shutil.which("nft") is None:
        reason = "nft is not installed (Debian: nftables)"
    if reason is None:
        with open(harness.PROGRAM, "rb") as program:
            if b"__asan_init" in program.read():
                # The units deny ptrace and hide other processes' /proc:
                # the leak checker needs both, and its notes would fill the
                # journal lines that the tests count.
                reason = "the units' sandbox cannot run an AddressSanitizer build"
    if reason is not None:
        kit.skip_all(reason)


def box_target(*units):
    """The unit the box boots: journald and `units`."""
    return ("[Unit]\nDescription=the units under test\nRequires=sysinit.target\n"
            "After=sysinit.target\nWants=%s\nAfter=%s\n" % (" ".join(units), " ".join(units)))


class Deployment(unittest.TestCase):
    """A box running the installed units, with a web origin over HTTP and
    one over TLS in its network. Subclasses name what the box boots."""

    WANTS = ()
    SETTINGS = None  # the text of /etc/default/wickerferry, if any
    EXTRA_UNITS = {}
    NAMESPACES = ()  # the journal namespaces the units log to

    def accepting_threads(self, unit):
        """The threads of the unit's listener but the one that reaps."""
        pid = self.box.run(["systemctl", "show", "--property=MainPID", "--value", unit]).stdout
        status = self.box.run(["cat", "/proc/%s/status" % pid.strip()]).stdout
        return int(re.search(r"^Threads:\s+(\d+)$", status, re.M).group(1)) - 1

    @classmethod
    def setUpClass(cls):
        cls.installed = Installed(harness.BUILD_DIR)
        cls.addClassCleanup(cls.installed.close)
        units = dict(cls.installed.units, **{"wickerferry-box.target": box_target(*cls.WANTS)})
        files = dict(cls.installed.files, **{PROBE: ("copy", os.path.join(HERE, "probe.py"))})
        program = os.path.join(cls.installed.prefix, "sbin/wickerferry")
        listener = os.path.join(cls.installed.prefix, "libexec/wickerferry/listener")
        units.update({name: text.replace("%s", program).replace("@LISTENER@", listener)
                      for name, text in cls.EXTRA_UNITS.items()})
        if cls.SETTINGS is not None:
            files["/etc/default/wickerferry"] = cls.SETTINGS
        cls.box = SystemdBox("wickerferry-box.target", units=units,
                             generators=cls.installed.generators, files=files)
        cls.box.__enter__()
        cls.addClassCleanup(cls.box.close)
        cls.files = tempfile.mkdtemp(prefix="wickerferry-files-")
        os.chmod(cls.files, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.files, True)
        with open(os.path.join(cls.files, "blob"), "wb") as blob:
            blob.write(BODY)
        cls.http_origin, _ = cls.box.start_origin(cls.files)
        cls.https_origin, cls.certificate = cls.box.start_origin(cls.files, tls=True)
        # systemd has an instance active once its listener is started, a moment
        # before it listens: a busy machine would refuse the first requests.
        active = cls.box.run(["systemctl", "list-units", "--no-legend", "--plain",
                              "--state=active", "wickerferry-proxy@*.service"]).stdout
        for line in active.splitlines():
            index = re.fullmatch(r"wickerferry-proxy@(\d+)\.service", line.split()[0]).group(1)
            cls.box.wait_listening(3127 + int(index))

    def curl(self, url, *options):
        """curl through the proxy at 127.0.0.1:3128 in the box: (exit status, output, errors)."""
        done = self.box.run_network(
            ["curl", "-q", "--silent", "--show-error", "--max-time", "60",
             "--proxy", "http://127.0.0.1:3128", *options, url],
            env=harness.curl_environment())
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def check_fetches(self):
        port = self.http_origin.rsplit(":", 1)[1]
        cases = (
            ("http", self.http_origin + "/blob", ()),
            ("http, a name from the hosts file", "http://localhost:%s/blob" % port, ()),
            ("https", self.https_origin + "/blob", ("--cacert", self.certificate)),
        )
        for name, url, options in cases:
            with self.subTest(name):
                status, body, errors = self.curl(url, *options)
                self.assertEqual(status, 0, errors)
                self.assertEqual((len(body), hashlib.sha256(body).digest()),
                                 (len(BODY), hashlib.sha256(BODY).digest()))

    def check_burst(self, connect):
        """burst.py's 600 requests at 60 at a time, in the box's network."""
        done = self.box.run_network(
            [sys.executable, BURST, "--proxy", "127.0.0.1:3128"] + (["--connect"] if connect else []),
            seconds=600)
        summary = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, summary)
        self.assertIn(": 600 answered, 0 failed, 0 refused", summary)

    def journal(self, *arguments):
        """The entries of the system journal and of the units' namespaces."""
        return self.box.journal(*arguments, namespaces=self.NAMESPACES)

    def burst_line_entries(self):
        """The syslog lines of the GET burst's requests: {index: entry}. Every
        request of the burst must have its line, once."""
        entries = {}
        for entry in self.journal("SYSLOG_IDENTIFIER=wickerferry"):
            found = re.fullmatch(r"proxying http://127\.0\.0\.1:\d+/burst/(\d+)", entry["MESSAGE"])
            if found:
                self.assertNotIn(int(found.group(1)), entries, entry["MESSAGE"])
                entries[int(found.group(1))] = entry
        self.assertEqual(sorted(entries), list(range(600)))
        return entries

    def journal_cases(self):
        """(name, request, its answer's status line, the end of its syslog
        line, its exit status)."""
        return (("relayed", b"GET %s/blob?journal-relayed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                 % self.http_origin.encode(), b"HTTP/1.1 200 OK", "?journal-relayed", 0),
                ("refused", b"GET /journal-refused HTTP/1.1\r\n\r\n",
                 b"HTTP/1.0 400 Bad Request", " /journal-refused", 1))

    def held_request(self, request):
        """Sends `request` to the proxy and reads the answer only half a
        second later, so that the process is still there when journald takes
        its message (the entry then names its unit). Returns the status line."""
        client = ("import socket, sys, time\n"
                  "proxy = socket.create_connection(('127.0.0.1', 3128), 10)\n"
                  "proxy.sendall(sys.stdin.buffer.read())\n"
                  "time.sleep(0.5)\n"
                  "answer = proxy.makefile('rb').read()\n"
                  "sys.stdout.buffer.write(answer.split(b'\\r\\n', 1)[0])\n")
        return self.box.run_network([sys.executable, "-c", client], input=request,
                                    seconds=60).stdout

    def request_line_entry(self, marker):
        """The journal entry of the one syslog line whose URL ends in `marker`."""
        deadline = time.monotonic() + 10
        while True:
            entries = [entry for entry in self.journal("SYSLOG_IDENTIFIER=wickerferry")
                       if marker in entry.get("MESSAGE", "")]
            if entries or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(entries), 1, "the syslog line of %s is not in the journal" % marker)
        self.assertTrue(entries[0]["MESSAGE"].startswith("proxying "), entries[0]["MESSAGE"])
        self.assertTrue(entries[0]["MESSAGE"].endswith(marker), entries[0]["MESSAGE"])
        self.assertEqual(entries[0]["_TRANSPORT"], "syslog")
        return entries[0]


class ProductionDeployment(Deployment):
    """wickerferry-proxy.target with four instances behind 127.0.0.1:3128."""

    WANTS = ("wickerferry-proxy.target",)
    # Quoted, as an EnvironmentFile= may have it: the generator, which starts
    # the instances, and the spreading rule must both read 4.
    SETTINGS = 'WICKERFERRY_INSTANCES="4"\n'
    UNITS = ["wickerferry-proxy@%d.service" % index for index in range(1, 5)]
    NAMESPACES = ["wickerferry-%d" % index for index in range(1, 5)]
    # Instance 9 (port 3136) runs the probe in place of the program, in the
    # sandbox of every instance; "%s" stands for the installed program.
    EXTRA_UNITS = {"wickerferry-proxy@9.service.d/probe.conf": (
        "[Service]\nExecStart=\nExecStart=/bin/sh -c 'exec @LISTENER@ -v 127.0.0.1 3136 1024"
        " %s %%s'\n" % PROBE)}

    def test_fetches_http_and_https_urls(self):
        self.check_fetches()

    def test_the_instances_set_are_the_ones_running(self):
        active = self.box.run(["systemctl", "list-units", "--no-legend", "--plain",
                               "--state=active", "wickerferry-proxy@*.service"]).stdout
        running = {line.split()[0] for line in active.splitlines()}
        self.assertEqual(running - {"wickerferry-proxy@9.service"}, set(self.UNITS), active)
        # Fewer instances than cores: each listener accepts on as many
        # threads as the cores left to it, up to four.
        cores = int(self.box.run(["nproc"]).stdout)
        self.assertEqual(self.accepting_threads(self.UNITS[0]), min(4, -(-cores // 4)))

    def test_a_burst_through_the_one_address_reaches_every_instance(self):
        for connect in (False, True):
            with self.subTest(connect=connect):
                self.check_burst(connect)
        self.burst_line_entries()
        # Each instance logs to a namespace of its own, through its own log
        # sink, so the lines there count the requests it served; each names
        # the sink's unit and the request's process.
        served = dict.fromkeys(self.NAMESPACES, 0)
        for entry in self.journal("SYSLOG_IDENTIFIER=wickerferry"):
            namespace = entry.get("_NAMESPACE")
            self.assertIsNotNone(namespace, "in the system journal: " + entry["MESSAGE"])
            if namespace not in served:
                continue  # the probe's instance
            served[namespace] += 1
            self.assertEqual(entry["_SYSTEMD_UNIT"],
                             "wickerferry-proxy-log@%s.service" % namespace.rsplit("-", 1)[1])
            self.assertNotEqual(entry["SYSLOG_PID"], entry["_PID"])
        for namespace, count in served.items():
            self.assertGreater(count, 150, "%s holds %d of 1200 lines" % (namespace, count))

    def test_a_request_cannot_reach_another_request_of_its_instance(self):
        self.box.run(["systemctl", "start", "wickerferry-proxy@9.service"])
        self.box.wait_listening(3136)
        # One connection holds a request process, a second one probes it; the
        # probe's lines come back, then the held connection closes.
        client = ("import socket, sys\n"
                  "held = socket.create_connection(('127.0.0.1', 3136), 10)\n"
                  "held.sendall(b'hold\\n')\n"
                  "pid = held.makefile().readline().strip()\n"
                  "print(pid, flush=True)\n"
                  "probe = socket.create_connection(('127.0.0.1', 3136), 10)\n"
                  "probe.sendall(b'probe %s\\n' % pid.encode())\n"
                  "print(probe.makefile().read(), flush=True)\n"
                  "sys.stdin.read()\n")
        process = subprocess.Popen(self.box.network_command([sys.executable, "-c", client]),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            pid = process.stdout.readline().strip()
            self.assertTrue(pid.isdigit(), "no request process was held")
            sandboxed = [process.stdout.readline().strip() for _ in ATTEMPTS]
            # The same attempts from outside the sandbox all get through: the
            # probe can tell.
            outside = self.box.run([PROBE], input="probe %s\n" % pid).stdout.splitlines()
        finally:
            process.stdin.close()
            process.wait(30)
            process.stdout.close()
        self.assertEqual(outside, ["%s allowed" % name for name in ATTEMPTS])
        for name, line in zip(ATTEMPTS, sandboxed):
            self.assertRegex(line, r"^%s denied E\w+$" % name)


class ConnectionLog(Deployment):
    """wickerferry-proxy.target with two instances and the listener's record
    of each connection turned on."""

    WANTS = ("wickerferry-proxy.target",)
    SETTINGS = "WICKERFERRY_INSTANCES=2\nWICKERFERRY_CONNECTION_LOG=yes\n"
    UNITS = ["wickerferry-proxy@1.service", "wickerferry-proxy@2.service"]
    NAMESPACES = ["wickerferry-1", "wickerferry-2"]

    def listener_lines(self):
        """The listener's lines in the journal: (unit, message). Under load
        journald may write an entry without its unit; the instance's main
        process, which wrote it, names the unit then."""
        instances = {}
        for unit in self.UNITS:
            pid = self.box.run(["systemctl", "show", "--property=MainPID", "--value", unit])
            instances[pid.stdout.strip()] = unit
        return [(entry.get("_SYSTEMD_UNIT") or instances.get(entry.get("_PID")), entry["MESSAGE"])
                for entry in self.journal("SYSLOG_IDENTIFIER=listener")]

    def test_every_request_of_a_burst_ends_with_status_0(self):
        self.check_burst(False)
        ended = set()
        for _, message in self.listener_lines():
            found = re.fullmatch(r"listener: end (\d+) status 0", message)
            if found:
                ended.add(found.group(1))
        for index, entry in self.burst_line_entries().items():
            self.assertIn(entry["SYSLOG_PID"], ended, index)

    def test_journal_ties_each_request_to_the_listener_s_record_of_it(self):
        for name, request, answer, marker, status in self.journal_cases():
            with self.subTest(name):
                self.assertEqual(self.held_request(request), answer)
                entry = self.request_line_entry(marker)
                # The line came through the instance's log sink, which names
                # the request's process.
                pid = entry["SYSLOG_PID"]
                index = re.fullmatch(r"wickerferry-proxy-log@(\d+)\.service",
                                     entry["_SYSTEMD_UNIT"]).group(1)
                self.assertEqual(entry["_NAMESPACE"], "wickerferry-" + index)
                unit = "wickerferry-proxy@%s.service" % index
                self.assertIn(unit, self.UNITS)
                deadline = time.monotonic() + 10
                while True:
                    lines = [message for line_unit, message in self.listener_lines()
                             if line_unit == unit and re.search(r"\b%s\b" % pid, message)]
                    if len(lines) >= 2 or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], r"^listener: pid %s from 127\.0\.0\.1:\d+ to "
                                           r"127\.0\.0\.1:31(28|29|30|31)$" % pid)
                self.assertEqual(lines[1], "listener: end %s status %d" % (pid, status))


class DefaultInstances(Deployment):
    """wickerferry-proxy.target with nothing set: one instance per core."""

    WANTS = ("wickerferry-proxy.target",)

    def test_one_instance_per_core_behind_the_one_address(self):
        cores = int(self.box.run(["nproc"]).stdout)
        active = self.box.run(["systemctl", "list-units", "--no-legend", "--plain",
                               "--state=active", "wickerferry-proxy@*.service"]).stdout
        self.assertEqual(len(active.splitlines()), cores, active)
        self.assertEqual(self.accepting_threads("wickerferry-proxy@1.service"), 1)
        self.check_fetches()


class SocketUnits(Deployment):
    """wickerferry.socket: one unit, with a dynamic user of its own, per
    connection."""

    WANTS = ("wickerferry.socket",)
    UNIT = re.compile(r"wickerferry@\d+-127\.0\.0\.1:3128-127\.0\.0\.1:(\d+)\.service")

    def test_fetches_http_and_https_urls(self):
        self.check_fetches()

    def test_a_burst_is_served_whole_and_leaves_the_socket_listening(self):
        for connect in (False, True):
            with self.subTest(connect=connect):
                self.check_burst(connect)
        self.assertEqual(self.box.run(["systemctl", "is-active", "wickerferry.socket"]).stdout,
                         "active\n")
        self.burst_line_entries()

    def test_a_flood_of_connections_leaves_the_socket_listening(self):
        # 300 connections within a second or so, each closed unanswered:
        # systemd's default trigger limit (200 in 2 s) would stop the socket.
        flood = ("import socket\n"
                 "for _ in range(300):\n"
                 "    socket.create_connection(('127.0.0.1', 3128), 10).close()\n")
        done = self.box.run_network([sys.executable, "-c", flood], seconds=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        deadline = time.monotonic() + 60  # until the flood's units are gone
        while self.box.run(["systemctl", "list-units", "--no-legend", "wickerferry@*"]).stdout:
            self.assertLess(time.monotonic(), deadline, "the flood's units did not end")
            time.sleep(0.2)
        self.assertEqual(self.box.run(["systemctl", "is-active", "wickerferry.socket"],
                                      check=False).stdout, "active\n")
        self.check_fetches()

    def test_journal_ties_each_request_to_systemd_s_record_of_it(self):
        endings = {0: "Deactivated successfully.",
                   1: "Main process exited, code=exited, status=1/FAILURE"}
        for name, request, answer, marker, status in self.journal_cases():
            with self.subTest(name):
                self.assertEqual(self.held_request(request), answer)
                entry = self.request_line_entry(marker)
                unit = entry["_SYSTEMD_UNIT"]
                client_port = self.UNIT.fullmatch(unit).group(1)
                self.assertTrue(entry["_PID"].isdigit())
                deadline = time.monotonic() + 10
                while True:
                    records = {record["MESSAGE"] for record in self.box.journal("UNIT=" + unit)
                               if record.get("INVOCATION_ID") == entry["_SYSTEMD_INVOCATION_ID"]}
                    if len(records) >= 2 or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertIn("Started %s - wickerferry forwarding HTTP proxy (one request)"
                              " (127.0.0.1:%s)." % (unit, client_port), records)
                self.assertIn("%s: %s" % (unit, endings[status]), records)
