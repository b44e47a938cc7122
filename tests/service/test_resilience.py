"""The production deployment (wickerferry-proxy.target) under a real systemd,
booted as PID 1 of a box of its own, when things go wrong: an instance's
listener killed under a steady load and in the middle of a long download,
killed six times in six seconds, an instance that cannot come back,
connections made straight to an instance's own port, idle connections
holding slots, every setting of /etc/default/wickerferry that the
deployment cannot honour, and the uninstall steps of the README.
"""

import contextlib
import hashlib
import os
import re
import subprocess
import sys
import time
import unittest

import harness
import kit
import test_systemd
from test_systemd import BODY, BURST, Deployment

# The same checks of the machine before any box boots.
setUpModule = test_systemd.setUpModule

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = "libexec/wickerferry/spread"
LARGE = 64 << 20


@contextlib.contextmanager
def holding(box, script, seconds):
    """Runs the Python `script` on the box's network until the block ends;
    yields what it prints (it says when it holds what it holds)."""
    holder = subprocess.Popen(box.network_command([sys.executable, "-c", script]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield holder.stdout
    finally:
        holder.stdin.close()
        holder.wait(seconds)
        holder.stdout.close()


def instance(index):
    return "wickerferry-proxy@%d.service" % index


class LargeFile(Deployment):
    """A deployment whose origins also serve /large, 64 MiB."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.files, "large"), "wb") as large:
            large.write(os.urandom(LARGE))


class Crashes(LargeFile):
    """Four instances behind 127.0.0.1:3128; instance 2's listener is killed."""

    WANTS = ("wickerferry-proxy.target",)
    SETTINGS = "WICKERFERRY_INSTANCES=4\n"
    UNITS = [instance(index) for index in range(1, 5)]
    NAMESPACES = ["wickerferry-%d" % index for index in range(1, 5)]

    def main_pid(self, unit):
        return self.box.run(["systemctl", "show", "--property=MainPID", "--value", unit]
                            ).stdout.strip()

    def kill_listener(self, unit):
        """SIGKILL to the instance's listener, as a crash; returns once
        systemd has started a new one (within 30 s)."""
        pid = self.main_pid(unit)
        self.assertNotEqual(pid, "0", "%s has no listener" % unit)
        self.box.run(["kill", "-KILL", pid])
        deadline = time.monotonic() + 30
        while self.main_pid(unit) in (pid, "0"):
            self.assertLess(time.monotonic(), deadline, "%s did not come back" % unit)
            time.sleep(0.05)

    def requests_of(self, unit):
        """The processes of the instance's control group but its listener."""
        group = self.box.run(["systemctl", "show", "--property=ControlGroup", "--value", unit]
                             ).stdout.strip()
        for root in ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
            procs = root + group + "/cgroup.procs"
            done = self.box.run(["cat", procs], check=False)
            if done.returncode == 0:
                return set(done.stdout.split()) - {self.main_pid(unit)}
        raise AssertionError("no control group of %s" % unit)

    def check_all_active(self):
        for unit in ["wickerferry-proxy.target"] + self.UNITS:
            self.assertEqual(self.box.run(["systemctl", "is-active", unit], check=False).stdout,
                             "active\n", unit)

    def test_a_steady_load_loses_no_answer_while_an_instance_is_killed(self):
        load = subprocess.Popen(
            self.box.network_command([sys.executable, BURST, "--proxy", "127.0.0.1:3128",
                                      "--count", "3000", "--concurrency", "8"]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            time.sleep(1)
            self.assertIsNone(load.poll(), "the load ended before the kill")
            self.kill_listener(instance(2))
            output, _ = load.communicate(timeout=300)
        finally:
            if load.poll() is None:
                load.kill()
                load.communicate()
        summary = output.decode(errors="replace")
        # No connection is refused, and no answer is wrong. What a crash
        # can still cut is the connections that the kernel had completed
        # and queued for the dead listener to accept: they close without
        # an answer. Those are at most the requests in flight.
        counts = re.search(r": (\d+) answered, (\d+) failed, (\d+) refused", summary)
        self.assertIsNotNone(counts, summary)
        answered, failed, cut = (int(count) for count in counts.groups())
        self.assertEqual((answered + cut, failed), (3000, 0), summary)
        self.assertLessEqual(cut, 8, summary)
        self.assertNotIn("ConnectionRefusedError", summary)
        self.check_all_active()

    def test_a_download_through_the_killed_instance_completes(self):
        download = subprocess.Popen(
            self.box.network_command(["curl", "-q", "--silent", "--show-error", "--max-time", "120",
                                      "--limit-rate", "16M", "--proxy", "http://127.0.0.1:3128",
                                      self.http_origin + "/large"]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.curl_environment())
        try:
            deadline = time.monotonic() + 30
            serving = []
            while not serving:
                self.assertLess(time.monotonic(), deadline, "no instance took the download")
                serving = [unit for unit in self.UNITS if self.requests_of(unit)]
                time.sleep(0.1)
            self.kill_listener(serving[0])
            self.assertTrue(self.requests_of(serving[0]), "the request went with its listener")
            body, errors = download.communicate(timeout=180)
        finally:
            if download.poll() is None:
                download.kill()
                download.communicate()
        self.assertEqual(download.returncode, 0, errors.decode(errors="replace"))
        with open(os.path.join(self.files, "large"), "rb") as large:
            expected = hashlib.sha256(large.read()).hexdigest()
        self.assertEqual((len(body), hashlib.sha256(body).hexdigest()), (LARGE, expected))

    def test_six_kills_in_six_seconds_leave_every_instance_serving(self):
        started = time.monotonic()
        for _ in range(6):
            self.kill_listener(instance(3))
            time.sleep(max(0.0, 0.8 - (time.monotonic() - started) % 1))
        self.check_all_active()
        # numgen takes the instances in turn: eight requests reach each twice.
        before = self.lines_per_namespace()
        for _ in range(8):
            self.check_fetches()
        after = self.lines_per_namespace()
        for namespace in self.NAMESPACES:
            self.assertGreater(after[namespace], before[namespace], namespace)

    def lines_per_namespace(self):
        counted = dict.fromkeys(self.NAMESPACES, 0)
        for entry in self.journal("SYSLOG_IDENTIFIER=wickerferry"):
            if entry.get("_NAMESPACE") in counted:
                counted[entry["_NAMESPACE"]] += 1
        return counted

    def test_an_instance_port_is_reached_only_through_the_shared_one(self):
        origin_port = self.http_origin.rsplit(":", 1)[1]
        for port in (3129, 3130, 3131):
            with self.subTest(port=port):
                done = self.box.run_network(
                    ["curl", "-q", "--silent", "--max-time", "10", "--proxy",
                     "http://127.0.0.1:%d" % port, "http://127.0.0.1:%s/blob" % origin_port],
                    env=harness.curl_environment())
                self.assertEqual(done.returncode, 7, "curl: %d (7 is a refused connection)"
                                 % done.returncode)
        self.check_fetches()


class CannotComeBack(Deployment):
    """Two instances; instance 2's port is taken while its listener is dead."""

    WANTS = ("wickerferry-proxy.target",)
    SETTINGS = "WICKERFERRY_INSTANCES=2\n"

    def test_the_target_stops_and_says_which_instance(self):
        pid = self.box.run(["systemctl", "show", "--property=MainPID", "--value",
                            instance(2)]).stdout.strip()
        # Stopped as a crash would, without systemd's restart, then its
        # port taken by another listener before the listener starts again.
        self.box.run(["systemctl", "kill", "--signal=SIGSTOP", "--kill-who=main", instance(2)])
        holds_the_port = ("import socket, sys, time\n"
                          "s = socket.socket()\n"
                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                          "deadline = time.monotonic() + 30\n"
                          "while time.monotonic() < deadline:\n"
                          "    try:\n        s.bind(('127.0.0.1', 3129)); break\n"
                          "    except OSError:\n        time.sleep(0.01)\n"
                          "s.listen(); print('held', flush=True); sys.stdin.read()\n")
        with holding(self.box, holds_the_port, 30) as printed:
            self.box.run(["kill", "-KILL", pid])
            self.assertEqual(printed.readline(), "held\n")
            deadline = time.monotonic() + 30
            while self.box.run(["systemctl", "is-active", "wickerferry-proxy.target"],
                               check=False).stdout == "active\n":
                self.assertLess(time.monotonic(), deadline, "the target stayed active")
                time.sleep(0.2)
            status = self.box.run(["systemctl", "status", "--no-pager", "--lines=20",
                                   instance(2)], check=False).stdout
            self.assertRegex(status, r"Active: failed")
            self.assertIn("status=111", status)
            # The rule goes with the target: nothing is left to send
            # connections to.
            while self.box.run(["nft", "list", "table", "ip", "wickerferry"],
                               check=False).returncode == 0:
                self.assertLess(time.monotonic(), deadline, "the rule stayed")
                time.sleep(0.2)


class IdleConnections(Deployment):
    """One instance per core; 2 000 connections that send nothing."""

    WANTS = ("wickerferry-proxy.target",)
    IDLE = 2000

    def test_a_request_is_answered_within_2_s_beside_2000_idle_connections(self):
        holds_idle = ("import resource, socket, sys\n"
                      "resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))\n"
                      "held = []\n"
                      "for _ in range(%d):\n"
                      "    held.append(socket.create_connection(('127.0.0.1', 3128), 10))\n"
                      "print(len(held), flush=True); sys.stdin.read()\n"
                      % (self.IDLE + 64, self.IDLE + 64, self.IDLE))
        with holding(self.box, holds_idle, 60) as printed:
            self.assertEqual(printed.readline(), "%d\n" % self.IDLE)
            started = time.monotonic()
            status, body, errors = self.curl(self.http_origin + "/blob", "--max-time", "2")
            seconds = time.monotonic() - started
            self.assertEqual(status, 0, errors)
            self.assertEqual(len(body), len(BODY))
            self.assertLess(seconds, 2.0)


class Settings(Deployment):
    """Every value of /etc/default/wickerferry that the deployment cannot
    honour fails the start, naming the variable and what it accepts."""

    WANTS = ()
    SETTINGS = ""

    CASES = (
        ("a word", "WICKERFERRY_INSTANCES=abc",
         'WICKERFERRY_INSTANCES="abc": accepted is a whole number from 1 to 1024'),
        ("a comment after the number", "WICKERFERRY_INSTANCES=5 # five",
         'WICKERFERRY_INSTANCES="5 # five": accepted is a whole number from 1 to 1024'),
        ("no instance", "WICKERFERRY_INSTANCES=0",
         'WICKERFERRY_INSTANCES="0": accepted is a whole number from 1 to 1024'),
        ("too many", "WICKERFERRY_INSTANCES=2000",
         'WICKERFERRY_INSTANCES="2000": accepted is a whole number from 1 to 1024'),
        ("every address with four instances",
         "WICKERFERRY_INSTANCES=4\nWICKERFERRY_ADDRESS=0.0.0.0",
         'WICKERFERRY_ADDRESS="0.0.0.0" with 4 instances: accepted is one IPv4 address'),
        ("IPv6", "WICKERFERRY_ADDRESS=::1",
         'WICKERFERRY_ADDRESS="::1": accepted is one IPv4 address of this machine'),
        ("a name", "WICKERFERRY_ADDRESS=localhost",
         'WICKERFERRY_ADDRESS="localhost": accepted is one IPv4 address of this machine'),
        ("an octet over 255", "WICKERFERRY_ADDRESS=127.0.0.256",
         'WICKERFERRY_ADDRESS="127.0.0.256": accepted is one IPv4 address of this machine'),
        ("an address of no interface", "WICKERFERRY_ADDRESS=192.0.2.1",
         'WICKERFERRY_ADDRESS="192.0.2.1": no interface of this machine has that address'),
        ("a port over 65535", "WICKERFERRY_PORT=70000",
         'WICKERFERRY_PORT="70000": accepted is a port number from 1 to 65535'),
        ("the last instance's port over 65535", "WICKERFERRY_INSTANCES=4\nWICKERFERRY_PORT=65534",
         'WICKERFERRY_PORT="65534": the instances take the ports 65534 to 65537'),
        ("a concurrency that is no number", "WICKERFERRY_CONCURRENCY=many",
         'WICKERFERRY_CONCURRENCY="many": accepted is a whole number of connections'),
        ("a connection log that is neither yes nor no", "WICKERFERRY_CONNECTION_LOG=on",
         'WICKERFERRY_CONNECTION_LOG="on": accepted is yes or no'),
    )

    def write_settings(self, text):
        # The box sees the staged file through a bind mount: written in place.
        with open(os.path.join(self.box.stage, "files/etc/default/wickerferry"), "w",
                  encoding="utf-8") as settings:
            settings.write(text + "\n")
        self.box.run(["systemctl", "daemon-reload"])

    def start(self):
        return self.box.run(["systemctl", "start", "wickerferry-proxy.target"], check=False)

    def stop(self):
        self.box.run(["systemctl", "stop", "wickerferry-proxy.target"])
        self.box.run(["systemctl", "reset-failed"], check=False)

    def test_each_bad_value_fails_the_start_with_its_message(self):
        for name, text, message in self.CASES:
            with self.subTest(name):
                self.write_settings(text)
                try:
                    done = self.start()
                    self.assertNotEqual(done.returncode, 0, "the start did not fail")
                    status = self.box.run(["systemctl", "status", "--no-pager", "--full",
                                           "--lines=50", "wickerferry-proxy.target"],
                                          check=False).stdout
                    self.assertIn("/etc/default/wickerferry: " + message, status)
                    self.assertNotEqual(self.box.run(["systemctl", "is-active",
                                                      "wickerferry-proxy.target"],
                                                     check=False).stdout, "active\n")
                    self.assertEqual(self.box.run(["ss", "-Hltn", "sport = :3128"]).stdout, "")
                finally:
                    self.stop()

    def test_every_address_with_one_instance_and_a_quoted_count_serve(self):
        for name, text in (("0.0.0.0 with one instance",
                            "WICKERFERRY_INSTANCES=1\nWICKERFERRY_ADDRESS=0.0.0.0"),
                           ("a quoted count with spaces", "WICKERFERRY_INSTANCES = '3'")):
            with self.subTest(name):
                self.write_settings(text)
                try:
                    done = self.start()
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.box.wait_listening(3128)
                    self.check_fetches()
                finally:
                    self.stop()


class Uninstall(LargeFile):
    """The README's uninstall steps, run in the box with the target running."""

    WANTS = ("wickerferry-proxy.target",)
    SETTINGS = "WICKERFERRY_INSTANCES=2\n"

    def test_nothing_of_the_deployment_is_left(self):
        self.check_fetches()
        # A download in progress: the stop ends its request too.
        download = subprocess.Popen(
            self.box.network_command(["curl", "-q", "--silent", "--max-time", "120",
                                      "--limit-rate", "4M", "--output", "/dev/null",
                                      "--proxy", "http://127.0.0.1:3128",
                                      self.http_origin + "/large"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=harness.curl_environment())
        self.addCleanup(download.wait, 60)
        self.addCleanup(download.kill)
        deadline = time.monotonic() + 30
        while "wickerferry" not in self.box.run(["ps", "-eo", "comm="]).stdout.split():
            self.assertLess(time.monotonic(), deadline, "the download did not start")
            time.sleep(0.1)
        readme = kit.read_text(os.path.join(harness.SOURCE_DIR, "README.md"))
        section = readme.split("### Uninstall", 1)[1].split("\n#", 1)[0]
        steps = [line.strip() for line in section.splitlines() if line.startswith("    sudo ")]
        self.assertTrue(steps, "the README gives no uninstall steps")
        for step in steps:
            command = step[len("sudo "):]
            if "install_manifest.txt" in command:
                # The box holds the installed files elsewhere: the units and
                # the generator are copies there, removed; the program and
                # its helper are bind mounts over the machine's own paths,
                # unmounted (a removal would reach the machine's files).
                command = ("rm -f /etc/systemd/system/wickerferry*"
                           " /run/systemd/system-generators/wickerferry-proxy-generator"
                           " && umount %s" % " ".join(self.installed.files))
            self.box.run(["sh", "-c", command])
        units = self.box.run(["systemctl", "list-units", "--all", "--no-legend", "--plain",
                              "wickerferry*", "systemd-journald@wickerferry*"]).stdout
        self.assertEqual([line for line in units.splitlines() if "not-found" not in line
                          and " active " in line], [], units)
        self.assertEqual(self.box.run(["nft", "list", "table", "ip", "wickerferry"],
                                      check=False).returncode, 1)
        processes = self.box.run(["ps", "-eo", "comm="]).stdout.split()
        self.assertNotIn("listener", processes)
        self.assertNotIn("wickerferry", processes)
        self.assertNotEqual(download.wait(30), 0, "the download went on")
        self.assertEqual(self.box.run(["ss", "-Hltn", "sport = :3128"]).stdout, "")
        left = self.box.run(["sh", "-c", "ls /etc/systemd/system/wickerferry*"
                             " /run/systemd/system-generators/wickerferry*"
                             " /run/systemd/generator*/wickerferry*"], check=False).stdout
        self.assertEqual(left, "")
        mounts = self.box.run(["findmnt", "-rn", "-o", "TARGET"]).stdout.split()
        self.assertEqual(sorted(set(self.installed.files) & set(mounts)), [])
        self.assertEqual(self.box.run(["cat", "/etc/default/wickerferry"]).stdout,
                         self.SETTINGS)


if __name__ == "__main__":
    unittest.main()
