"""bench/run as root on a machine that lacks one of its packages: what the
installation changes on the machine (a policy-rc.d that refuses every
service start while apt runs, the units that the packages' scripts enable)
is undone however the run ends: interrupted with Ctrl-C, terminated, or
with apt-get failing.

Each run is made in a mount namespace of its own, where /usr/sbin,
/etc/systemd/system and /var/lib/dpkg are overlays whose upper layers are
the test's: the dpkg database there lacks wrk, so the run sets out to
install it, and apt-get is a stand-in on PATH that does to the services
what a package's installation does (it installs and enables a unit), asks
the policy what a start would get, and then waits to be stopped. Nothing
reaches a registry and nothing of the machine changes.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import kit

BENCH_RUN = os.path.join(harness.SOURCE_DIR, "bench", "run")
UNIT = "wickerferry-test-daemon.service"
OVERLAID = ("/usr/sbin", "/etc/systemd/system", "/var/lib/dpkg")

APT_GET = r"""#!/bin/sh
case $1 in
update) exit 0 ;;
esac
cat >/etc/systemd/system/%(unit)s <<UNIT
[Unit]
Description=a package's daemon
[Service]
ExecStart=/bin/true
[Install]
WantedBy=multi-user.target
UNIT
systemctl enable --quiet %(unit)s
status=0
/usr/sbin/policy-rc.d %(unit)s start || status=$?
echo "policy $status" >>"$RECORD"
echo ready >>"$RECORD"
if [ "$APT_OUTCOME" = fail ]; then
    exit 100
fi
sleep 60
""" % {"unit": UNIT}

# Runs in the new mount namespace: the overlays, then the command in a
# session of its own (its process group is what the test signals), then,
# once every process of that group has ended, what it left.
HOLDER = r"""
import contextlib, json, os, signal, subprocess, sys, time
work, command = sys.argv[1], sys.argv[2:]
for directory in %(overlaid)r:
    layer = os.path.join(work, "overlay" + directory.replace("/", "_"))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%%s,upperdir=%%s/upper,workdir=%%s/work" %% (directory, layer, layer),
                    directory], check=True)
with contextlib.suppress(FileNotFoundError):
    os.unlink("/usr/sbin/policy-rc.d")
run = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL)
print(run.pid, flush=True)
status = run.wait(300)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        os.killpg(run.pid, 0)
    except ProcessLookupError:
        break
    time.sleep(0.1)
else:
    os.killpg(run.pid, signal.SIGKILL)
enabled = subprocess.run(["systemctl", "is-enabled", %(unit)r], capture_output=True, text=True)
print(json.dumps({"status": status, "policy": os.path.lexists("/usr/sbin/policy-rc.d"),
                  "enabled": enabled.stdout.strip()}), flush=True)
""" % {"overlaid": OVERLAID, "unit": UNIT}


def setUpModule():
    kit.require_root_namespaces("bench/run's installation")
    for tool in ("systemctl", "dpkg", "mount"):
        if shutil.which(tool) is None:
            kit.skip_all("%s is not installed" % tool)
    done = subprocess.run(["dpkg", "-s", "wrk"], capture_output=True, timeout=30)
    if done.returncode != 0:
        kit.skip_all("wrk is not installed as a package here: the run would install it for real")


def without_package(status, name):
    """dpkg's status file without the entry of package `name`."""
    entries = status.split("\n\n")
    kept = [entry for entry in entries if not re.match(r"Package: %s\n" % re.escape(name), entry)]
    if len(kept) != len(entries) - 1:
        raise AssertionError("the status file has no single entry for %s" % name)
    return "\n\n".join(kept)


class InterruptedInstallation(unittest.TestCase):
    CASES = (
        # name, the signal for the run's process group once apt-get runs,
        # bench/run's exit status
        ("Ctrl-C", signal.SIGINT, -signal.SIGINT),
        ("terminated", signal.SIGTERM, -signal.SIGTERM),
        ("apt-get fails", None, 100),
    )

    def run_bench(self, sign):
        """bench/run in its namespace; returns what the holder reports and
        what apt-get's stand-in recorded."""
        work = tempfile.mkdtemp(prefix="machine-setup-", dir=harness.BUILD_DIR)
        self.addCleanup(shutil.rmtree, work, True)
        for directory in OVERLAID:
            layer = os.path.join(work, "overlay" + directory.replace("/", "_"))
            os.makedirs(os.path.join(layer, "upper"))
            os.makedirs(os.path.join(layer, "work"))
        with open("/var/lib/dpkg/status", encoding="utf-8") as status:
            text = without_package(status.read(), "wrk")
        with open(os.path.join(work, "overlay_var_lib_dpkg", "upper", "status"), "w",
                  encoding="utf-8") as status:
            status.write(text)
        stand_ins = os.path.join(work, "bin")
        os.makedirs(stand_ins)
        with open(os.path.join(stand_ins, "apt-get"), "w", encoding="ascii") as script:
            script.write(APT_GET)
        os.chmod(os.path.join(stand_ins, "apt-get"), 0o755)
        record = os.path.join(work, "record")
        environment = dict(os.environ, PATH=stand_ins + ":" + os.environ["PATH"], RECORD=record,
                           APT_OUTCOME="fail" if sign is None else "wait")
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", HOLDER, work,
             BENCH_RUN, "--quick", "--program", harness.PROGRAM, "--out",
             os.path.join(work, "out")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment, text=True)
        try:
            group = int(holder.stdout.readline())
            if sign is not None:
                self.assertTrue(harness.wait_until(lambda: "ready" in read(record), 60),
                                "apt-get's stand-in did not run")
                time.sleep(0.2)  # into its sleep
                os.killpg(group, sign)
            report, errors = holder.communicate(timeout=120)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.communicate(timeout=30)
        self.assertEqual(holder.returncode, 0, errors)
        return json.loads(report.strip().splitlines()[-1]), read(record), errors

    def test_the_machine_is_restored_however_the_run_ends(self):
        for name, sign, status in self.CASES:
            with self.subTest(name):
                report, record, errors = self.run_bench(sign)
                # While apt ran, every service start was refused.
                self.assertIn("policy 101", record, errors)
                self.assertEqual(report, {"status": status, "policy": False,
                                          "enabled": "disabled"}, errors)


def read(path):
    try:
        with open(path, encoding="utf-8") as source:
            return source.read()
    except FileNotFoundError:
        return ""


if __name__ == "__main__":
    unittest.main()
