"""The Debian package under a real systemd, booted as PID 1 of a box of its
own (systemd_boot), as an administrator's machine runs it: installed with
dpkg, upgraded to a later build, removed and purged.

The box gets a dpkg database of its own, a copy of the machine's in the
box's /var, and overlays of /usr and /etc/default whose upper layers live
in the box's /run: dpkg writes the package there, and the machine's files
and database are never touched. After each step the test checks what an
administrator would see: the production deployment running with one
instance per core and answering a browser's burst, each request's line in
the journal namespace of its instance; after remove, nothing listening and
the conffile kept; after purge, nothing of the package left (every path
that `dpkg -L` listed is gone, unless it was there before), no unit, no
nftables table, the journal namespaces stopped.
"""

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
from systemd_boot import SystemdBox, refusal

HERE = os.path.dirname(os.path.abspath(__file__))
BURST = os.path.join(HERE, "burst.py")
PACKAGE_SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "package.sh")
BOX_PACKAGES = "/run/wickerferry-packages"
SETTINGS = "/etc/default/wickerferry"
DPKG_ENVIRONMENT = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8",
                        PATH="/usr/sbin:/usr/bin:/sbin:/bin")

# Inside the box, before the first dpkg: /usr and /etc/default become
# overlays, a systemd unit or generator of the machine's /usr/local (an
# installed build, say) is hidden, the box's mask of the package's generator
# (boot-box.sh masks every generator it finds by name) is lifted, and the
# machine's policy-rc.d, which may refuse every service start (as a
# container's does), is left out of the box's /usr.
PREPARE = r"""
set -eu
for directory in /usr /etc/default; do
    layer=/run/wickerferry-overlay$(echo "$directory" | tr / _)
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay \
        -o "lowerdir=$directory,upperdir=$layer/upper,workdir=$layer/work" "$directory"
done
if [ -d /usr/local/lib/systemd ]; then
    mount -t tmpfs -o mode=755 tmpfs /usr/local/lib/systemd
fi
rm -f /run/systemd/system-generators/wickerferry-* /usr/sbin/policy-rc.d
"""


def setUpModule():
    reason = refusal()
    for tool, package in (("nft", "nftables"),
                          ("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper")):
        if reason is None and shutil.which(tool) is None:
            reason = "%s is not installed (Debian: %s)" % (tool, package)
    if reason is None:
        done = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "nftables"],
                              capture_output=True, text=True, timeout=30)
        if done.stdout.count("install ok installed") != 1:
            reason = "the package's dependencies are not installed as packages here"
    if reason is not None:
        kit.skip_all(reason)


def build_packages(directory):
    """The package as the tree builds it and the same tree as a later
    version: (version, .deb) each, built side by side."""
    version = subprocess.run(["dpkg-parsechangelog", "-l",
                              os.path.join(harness.SOURCE_DIR, "debian", "changelog"),
                              "-S", "Version"], capture_output=True, text=True,
                             check=True, timeout=60).stdout.strip()
    versions = (version, version + "+1")
    environment = dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=4")
    builds = []
    for index, each in enumerate(versions):
        out = os.path.join(directory, "build-%d" % index)
        log = open(os.path.join(directory, "build-%d.log" % index), "wb")
        arguments = [] if index == 0 else ["--version", each]
        builds.append((each, out, log, subprocess.Popen(
            [PACKAGE_SCRIPT, "--out", out, *arguments], stdout=log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, env=environment)))
    packages = []
    for each, out, log, process in builds:
        try:
            status = process.wait(900)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(30)
            status = "timeout"
        log.close()
        if status != 0:
            with open(log.name, encoding="utf-8", errors="replace") as text:
                raise AssertionError("scripts/package.sh failed (%s):\n%s"
                                     % (status, text.read()[-6000:]))
        deb = os.path.join(out, "wickerferry_%s_%s.deb" % (each, architecture()))
        if not os.path.exists(deb):
            raise AssertionError("scripts/package.sh left no %s" % deb)
        packages.append((each, deb))
    return packages


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


class PackageLifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="package-test-", dir=harness.BUILD_DIR)
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.packages = build_packages(cls.work)
        target = ("[Unit]\nDescription=the box, before the package\nRequires=sysinit.target\n"
                  "After=sysinit.target\n")
        cls.box = SystemdBox("package-box.target", units={"package-box.target": target})
        cls.box.__enter__()
        cls.addClassCleanup(cls.box.close)
        root = "/proc/%d/root" % cls.box.pid
        shutil.copytree("/var/lib/dpkg", root + "/var/lib/dpkg", symlinks=True)
        os.makedirs(root + BOX_PACKAGES)
        for _, deb in cls.packages:
            shutil.copy(deb, root + BOX_PACKAGES)
        cls.box.run(["sh", "-c", PREPARE])
        cls.cores = int(cls.box.run(["nproc"]).stdout)
        cls.namespaces = ["wickerferry-%d" % index for index in range(1, cls.cores + 1)]

    def transcript(self, text):
        """A line of what the test did and saw, for ctest's verbose output."""
        print("[package] " + text, flush=True)

    def dpkg(self, *arguments):
        done = self.box.run(["dpkg", *arguments], check=False, seconds=300, env=DPKG_ENVIRONMENT)
        self.assertEqual(done.returncode, 0, "dpkg %s:\n%s%s"
                         % (" ".join(arguments), done.stdout, done.stderr))
        for line in (done.stdout + done.stderr).splitlines():
            self.transcript("  " + line)

    def status(self):
        done = self.box.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Version}",
                             "wickerferry"], check=False)
        return done.stdout.strip() if done.returncode == 0 else "unknown"

    def units(self, pattern, *options):
        done = self.box.run(["systemctl", "list-units", "--no-legend", "--plain", *options,
                             pattern])
        return sorted(line.split()[0] for line in done.stdout.splitlines() if line.strip())

    def tables(self):
        return self.box.run(["nft", "list", "tables"]).stdout.split("\n")

    def listening(self):
        """The TCP ports listened on from 3128 to one past the last instance's."""
        done = self.box.run_network(["ss", "-Hltn"], seconds=30)
        ports = set()
        for line in done.stdout.decode().splitlines():
            port = int(line.split()[3].rsplit(":", 1)[1])
            if 3128 <= port <= 3128 + self.cores:
                ports.add(port)
        return sorted(ports)

    def check_running(self, version):
        """The deployment that `version` installed: running, one instance per
        core, a burst answered whole, every line in an instance's namespace."""
        self.assertEqual(self.status(), "ii " + version)
        self.assertEqual(self.box.run(["systemctl", "is-active", "wickerferry-proxy.target"],
                                      check=False).stdout, "active\n")
        self.assertEqual(self.box.run(["systemctl", "is-enabled", "wickerferry-proxy.target"],
                                      check=False).stdout, "enabled\n")
        instances = self.units("wickerferry-proxy@*.service", "--state=active")
        self.assertEqual(instances, sorted("wickerferry-proxy@%d.service" % index
                                           for index in range(1, self.cores + 1)))
        if self.cores > 1:  # one instance needs no spreading
            self.assertIn("table ip wickerferry", self.tables())
        for index in range(self.cores):  # the units are active before the listener listens
            self.box.wait_listening(3128 + index)
        since = time.time()
        done = self.box.run_network([sys.executable, BURST, "--proxy", "127.0.0.1:3128"],
                                    seconds=600)
        summary = (done.stdout + done.stderr).decode(errors="replace").strip()
        self.assertEqual(done.returncode, 0, summary)
        self.assertIn(": 600 answered, 0 failed, 0 refused", summary)
        served = dict.fromkeys(self.namespaces, 0)
        seen = set()
        deadline = time.monotonic() + 30
        while len(seen) < 600 and time.monotonic() < deadline:
            served = dict.fromkeys(self.namespaces, 0)
            seen = set()
            for entry in self.box.journal("SYSLOG_IDENTIFIER=wickerferry",
                                          namespaces=self.namespaces):
                if int(entry["__REALTIME_TIMESTAMP"]) < since * 1e6:
                    continue
                found = re.fullmatch(r"proxying http://127\.0\.0\.1:\d+/burst/(\d+)",
                                     entry["MESSAGE"])
                if found is None:
                    continue
                self.assertIn(entry.get("_NAMESPACE"), served, "not in an instance's namespace: "
                              + entry["MESSAGE"])
                self.assertNotIn(found.group(1), seen, entry["MESSAGE"])
                seen.add(found.group(1))
                served[entry["_NAMESPACE"]] += 1
            time.sleep(0.5)
        self.assertEqual(len(seen), 600, "of the burst's 600 lines")
        self.assertEqual([name for name, count in served.items() if count == 0], [],
                         "namespaces without a line: %s" % served)
        self.transcript("%s: %s active and enabled, %d instances (%d cores), %s; 600 lines in"
                        " %d namespaces (%s)" % (
                            self.status(), "wickerferry-proxy.target", len(instances),
                            self.cores, summary.splitlines()[-1], len(self.namespaces),
                            ", ".join("%s: %d" % item for item in served.items())))

    def main_pids(self):
        return [self.box.run(["systemctl", "show", "--property=MainPID", "--value",
                              "wickerferry-proxy@%d.service" % index]).stdout.strip()
                for index in range(1, self.cores + 1)]

    def test_install_upgrade_remove_purge(self):
        (first, first_deb), (second, second_deb) = self.packages
        existed = lambda path: self.box.run(["test", "-e", path], check=False).returncode == 0
        ours = self.listed(first_deb)
        before = {path: existed(path) for path in ours}

        self.transcript("dpkg -i %s" % os.path.basename(first_deb))
        self.dpkg("-i", os.path.join(BOX_PACKAGES, os.path.basename(first_deb)))
        self.check_running(first)
        listed = [path for path in self.box.run(["dpkg", "-L", "wickerferry"],
                                                env=DPKG_ENVIRONMENT).stdout.splitlines()
                  if path.startswith("/") and path != "/."]
        self.assertEqual(sorted(set(listed)), sorted(set(ours)))
        pids = self.main_pids()

        self.transcript("dpkg -i %s" % os.path.basename(second_deb))
        self.dpkg("-i", os.path.join(BOX_PACKAGES, os.path.basename(second_deb)))
        restarted = [old != new for old, new in zip(pids, self.main_pids())]
        self.assertTrue(all(restarted), "the upgrade restarted %d of %d instances"
                        % (sum(restarted), len(restarted)))
        self.transcript("every instance restarted (a new main process)")
        self.check_running(second)

        self.transcript("dpkg -r wickerferry")
        self.dpkg("-r", "wickerferry")
        self.assertEqual(self.status(), "rc " + second)
        self.assertEqual(self.listening(), [])
        self.assertEqual(self.units("wickerferry*", "--state=active"), [])
        self.assertNotIn("table ip wickerferry", self.tables())
        self.assertTrue(existed(SETTINGS), "remove took the conffile")
        self.assertFalse(existed("/usr/sbin/wickerferry"))
        self.transcript("%s: nothing listens on 3128-%d, no wickerferry unit active, no"
                        " nftables table, %s kept" % (self.status(), 3127 + self.cores, SETTINGS))

        self.transcript("dpkg -P wickerferry")
        self.dpkg("-P", "wickerferry")
        self.assertEqual(self.status(), "unknown")
        left = [path for path in listed if existed(path) and not before.get(path, False)]
        self.assertEqual(left, [], "left by purge")
        # A unit whose file has gone may stay in systemd's memory, not
        # found and inactive, until nothing refers to it: that is no unit
        # left. One loaded, running or failed is.
        def left_units():
            listed = self.box.run(["systemctl", "list-units", "--no-legend", "--plain", "--all",
                                   "wickerferry*"]).stdout
            return [line for line in listed.splitlines() if line.strip()
                    and line.split()[1:3] != ["not-found", "inactive"]]

        deadline = time.monotonic() + 20
        while left_units() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(left_units(), [])
        files = self.box.run(["systemctl", "list-unit-files", "--no-legend", "wickerferry*"],
                             check=False)
        self.assertEqual(files.stdout.strip(), "")
        self.assertEqual([line for line in self.tables() if "wickerferry" in line], [])
        self.assertEqual(self.units("systemd-journald*@wickerferry-*", "--state=active"), [])
        journals = self.box.run(["sh", "-c", "ls -d /var/log/journal/*.wickerferry-* "
                                 "/run/log/journal/*.wickerferry-* 2>/dev/null || true"])
        self.assertEqual(journals.stdout.strip(), "")
        enabled = self.box.run(["sh", "-c", "ls /var/lib/systemd/deb-systemd-helper-enabled "
                                "/etc/systemd/system/multi-user.target.wants 2>/dev/null"
                                " | grep wickerferry || true"])
        self.assertEqual(enabled.stdout.strip(), "")
        self.transcript("purged: none of the %d paths of dpkg -L remain (but %d directories"
                        " that were there before), no unit, no nftables table, no %s, no"
                        " journal namespace running or on disk"
                        % (len(listed), sum(before.values()), SETTINGS))

    def listed(self, deb):
        """The paths the package holds, as `dpkg -L` lists them once installed."""
        done = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True,
                              check=True, timeout=60)
        paths = []
        for line in done.stdout.splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0].rstrip("/")
            if path.startswith("./") and path != ".":
                paths.append(path[1:])
        return paths


if __name__ == "__main__":
    unittest.main()
