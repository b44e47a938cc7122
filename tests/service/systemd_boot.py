"""A real systemd, booted as PID 1 of new PID, mount, network, UTS and IPC
namespaces, for tests and measurements of the shipped units.

    with SystemdBox(units={...}, target="wickerferry-box.target") as box:
        box.run(["systemctl", "is-active", "wickerferry.socket"])
        origin = box.start_origin(directory, tls=True)
        box.run_network(["curl", ...])
        box.journal("-u", "wickerferry.socket")

boot-box.sh covers every directory that systemd writes (/tmp, /var, /run,
/dev, /etc/systemd/system) with a tmpfs of the box's mount namespace before
it execs systemd; a canary file in the machine's /tmp is checked after every
boot. The box gets a control group of its own below the one the test runs
in, in every hierarchy, so that its units never meet those of another box;
SIGKILL to its PID 1 ends everything inside, and the control groups are
removed after.
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import harness.install

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_SCRIPT = os.path.join(HERE, "boot-box.sh")
UNSHARE = ["unshare", "--pid", "--fork", "--mount", "--net", "--uts", "--ipc", "--mount-proc"]
INTEGRATION_DIR = os.path.join(os.path.dirname(HERE), "integration")


def refusal():
    """Why this machine cannot boot a box, or None."""
    if os.geteuid() != 0:
        return "booting systemd in namespaces needs root"
    for tool in ("unshare", "nsenter", "ip", "findmnt"):
        if shutil.which(tool) is None:
            return "%s is not installed (Debian: util-linux, iproute2)" % tool
    if not os.path.exists("/lib/systemd/systemd"):
        return "systemd is not installed (Debian: systemd)"
    done = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        return "unshare is refused here: %s" % done.stderr.strip()
    return None


def require_box():
    reason = refusal()
    if reason is not None:
        raise unittest.SkipTest(reason)


class ControlGroups:
    """One directory, the same path, in every control group hierarchy the
    test's process is in: below its own group in the memory hierarchy, so
    that the box stays inside the limits the test runs under."""

    def __init__(self):
        own = {}
        with open("/proc/self/cgroup", encoding="ascii") as groups:
            for line in groups:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                own[controllers] = path
        base = own.get("memory", own.get("", "/"))
        self.path = base.rstrip("/") + "/wickerferry-box-" + uuid.uuid4().hex[:12]
        self.mounts = []
        self.cpu_mounts = []  # the hierarchies that share out the CPU
        with open("/proc/self/mountinfo", encoding="ascii") as mounts:
            for line in mounts:
                fields = line.split()
                at = fields.index("-")
                kind = fields[at + 1]
                if kind == "cgroup2" or kind == "cgroup":
                    self.mounts.append(fields[4])
                if kind == "cgroup" and "cpu" in fields[at + 3].split(","):
                    self.cpu_mounts.append(fields[4])
        for mount in self.mounts:
            for attempt in range(5):  # another box may remove a parent meanwhile
                try:
                    self._make(mount)
                    break
                except FileNotFoundError:
                    if attempt == 4:
                        raise

    def _make(self, mount):
        parts = [part for part in self.path.split("/") if part]
        directory = mount
        for part in parts:
            parent, directory = directory, os.path.join(directory, part)
            if os.path.isdir(directory):
                continue
            with contextlib.suppress(FileExistsError):
                os.mkdir(directory)
            for name in ("cpuset.cpus", "cpuset.mems"):  # empty ones admit no process
                with contextlib.suppress(OSError):
                    with open(os.path.join(parent, name), encoding="ascii") as source:
                        value = source.read().strip()
                    with open(os.path.join(directory, name), "w", encoding="ascii") as out:
                        out.write(value)

    def cpu_command(self, command):
        """`command` in the box's group of each legacy hierarchy that shares
        out the CPU; where there is none, `command` as it is."""
        paths = [mount + self.path + "/cgroup.procs" for mount in self.cpu_mounts]
        return (["sh", "-c", 'while [ "$1" != -- ]; do echo $$ >"$1" || exit 1; shift; done;'
                 ' shift; exec "$@"', "sh", *paths, "--"] + list(command))

    def enter(self):
        """Moves the calling process in; for preexec_fn. Another box that
        ends meanwhile may have removed a parent the path shares with it:
        the path is made again."""
        for mount in self.mounts:
            for attempt in range(5):
                try:
                    with open(os.path.join(mount + self.path, "cgroup.procs"), "w") as procs:
                        procs.write("0")
                    break
                except FileNotFoundError:
                    if attempt == 4:
                        raise
                    with contextlib.suppress(FileNotFoundError):
                        self._make(mount)

    def remove(self, seconds=10):
        """Removes the box's groups, deepest first, once their processes are gone."""
        deadline = time.monotonic() + seconds
        for mount in self.mounts:
            top = mount + self.path
            while os.path.isdir(top):
                for directory, subdirectories, _ in os.walk(top, topdown=False):
                    with contextlib.suppress(OSError):
                        os.rmdir(directory)
                if not os.path.isdir(top) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            # The parents made for the path (those of the test's own group in
            # the memory hierarchy hold processes and stay), unless another
            # box is in them.
            directory = os.path.dirname(top)
            while directory != mount:
                try:
                    with open(os.path.join(directory, "cgroup.procs"), encoding="ascii") as procs:
                        if procs.read().strip():
                            break
                    os.rmdir(directory)
                except OSError:
                    break
                directory = os.path.dirname(directory)


class SystemdBox:
    """systemd as PID 1 of a box of its own, with `units` (name: text) in
    /etc/systemd/system, `generators` (name: text) and `files` (path in the
    box: text or bytes, or ("copy", host path)) in place, booting `target`."""

    def __init__(self, target, units=None, generators=None, files=None, masked=(),
                 seconds=60):
        self.target = target
        self.seconds = seconds
        self.stage = tempfile.mkdtemp(prefix="wickerferry-box-")
        os.chmod(self.stage, 0o755)
        self._write_tree("units", units or {}, 0o644)
        self._write_tree("generators", generators or {}, 0o755)
        for path, content in (files or {}).items():
            destination = os.path.join(self.stage, "files", path.lstrip("/"))
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            if isinstance(content, tuple):
                shutil.copy2(content[1], destination)
            else:
                with open(destination, "wb") as out:
                    out.write(content.encode() if isinstance(content, str) else content)
        with open(os.path.join(self.stage, "masked"), "w", encoding="ascii") as out:
            out.write("".join(name + "\n" for name in masked))
        self.canary = None
        self.unshare = None
        self.pid = None
        self.groups = None
        self.origins = []

    def _write_tree(self, name, entries, mode):
        directory = os.path.join(self.stage, name)
        os.makedirs(directory, exist_ok=True)
        for entry, text in entries.items():  # an entry may name a drop-in: "unit.d/file.conf"
            path = os.path.join(directory, entry)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            os.chmod(path, mode)

    def dry_run(self):
        """The box's mounts, from boot-box.sh without its final exec."""
        done = subprocess.run(UNSHARE + [BOOT_SCRIPT, self.stage, self.target, "--dry-run"],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("boot-box.sh --dry-run failed:\n" + done.stdout + done.stderr)
        mounts = {}
        for line in done.stdout.splitlines():
            target, kind = line.split()[:2]
            mounts[target] = kind
        return mounts

    def __enter__(self):
        try:
            self._boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _boot(self):
        mounts = self.dry_run()
        for directory in ("/tmp", "/var/tmp", "/var/log/journal", "/etc/systemd/system", "/run",
                          "/dev"):
            if mounts.get(directory) != "tmpfs":
                raise AssertionError("the box would not cover %s: %s" % (directory, mounts))
        self._check_canary_before()
        self.groups = ControlGroups()
        self.log = open(os.path.join(self.stage, "console.log"), "wb")
        self.unshare = subprocess.Popen(UNSHARE + [BOOT_SCRIPT, self.stage, self.target],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=self.groups.enter,
                                        start_new_session=True)
        deadline = time.monotonic() + self.seconds
        while self.pid is None:
            with contextlib.suppress(OSError):
                with open("/proc/%d/task/%d/children" % (self.unshare.pid, self.unshare.pid),
                          encoding="ascii") as children:
                    found = children.read().split()
                if found:
                    self.pid = int(found[0])
            self._check_alive(deadline)
        while True:  # booted once PID 1 answers and has nothing left to start
            done = self.run(["systemctl", "is-system-running"], check=False, seconds=10)
            state = done.stdout.strip()
            if state in ("running", "degraded"):
                return
            self._check_alive(deadline, state)

    def _check_alive(self, deadline, state=""):
        if self.unshare.poll() is not None:
            raise AssertionError("the box ended while booting:\n" + self.console())
        if time.monotonic() > deadline:
            raise AssertionError("the box did not boot in %d s (%s):\n%s"
                                 % (self.seconds, state, self.console()))
        time.sleep(0.1)

    def _check_canary_before(self):
        handle, self.canary = tempfile.mkstemp(prefix="wickerferry-canary-", dir="/tmp")
        os.write(handle, b"the box must not empty the machine's /tmp\n")
        os.close(handle)

    def console(self):
        with contextlib.suppress(OSError):
            with open(os.path.join(self.stage, "console.log"), "rb") as log:
                return log.read().decode(errors="replace")[-6000:]
        return ""

    def close(self):
        for origin in self.origins:
            stop(origin)
        self.origins = []
        if self.pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
        if self.unshare is not None:
            with contextlib.suppress(ProcessLookupError):
                if self.pid is None:
                    os.killpg(self.unshare.pid, signal.SIGKILL)
            try:
                self.unshare.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.unshare.pid, signal.SIGKILL)
                self.unshare.wait(30)
            self.log.close()
        if self.groups is not None:
            self.groups.remove()
        shutil.rmtree(self.stage, ignore_errors=True)
        canary, self.canary = self.canary, None
        if canary is not None:
            if not os.path.exists(canary):
                raise AssertionError("the machine's /tmp lost a file while the box ran")
            os.unlink(canary)

    # Reaching the box.

    def command(self, command):
        """`command` in all of the box's namespaces (systemctl, journalctl)."""
        return ["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "-u", "-i"] + list(command)

    def network_command(self, command):
        """`command` in the box's network namespace only (clients, origins),
        and in its share of the CPU: the scheduler would otherwise weigh all
        of the box as one process against each of them, and a client that
        keeps hundreds of connections busy would starve the box's requests."""
        return ["nsenter", "-t", str(self.pid), "-n"] + self.groups.cpu_command(command)

    def run(self, command, check=True, seconds=60, **options):
        done = subprocess.run(self.command(command), capture_output=True, text=True,
                              timeout=seconds, **options)
        if check and done.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), done.returncode,
                                                           done.stdout, done.stderr))
        return done

    def run_network(self, command, seconds=120, **options):
        return subprocess.run(self.network_command(command), capture_output=True,
                              timeout=seconds, **options)

    def start_origin(self, directory, tls=False):
        """The harness's web origin serving `directory`, in the box's network
        namespace. Returns its URL prefix (http://127.0.0.1:PORT) and, over
        TLS, the certificate to trust (else None)."""
        script = ("import sys; sys.path.insert(0, %r)\n"
                  "from harness import WebOrigin, certificate\n"
                  "origin = WebOrigin(%r, tls=%r)\n"
                  "print(origin.port, certificate()[0] if origin.scheme == 'https' else '',"
                  " flush=True)\n"
                  "sys.stdin.read()\n" % (INTEGRATION_DIR, directory, tls))
        process = subprocess.Popen(self.network_command([sys.executable, "-c", script]),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.origins.append(process)
        words = process.stdout.readline().split()
        if not words or not words[0].isdigit():
            raise AssertionError("the origin did not start in the box")
        return ("%s://127.0.0.1:%s" % ("https" if tls else "http", words[0]),
                words[1] if len(words) > 1 else None)

    def journal(self, *arguments, namespaces=()):
        """The journal's entries (dictionaries of fields), after the journal
        has taken in every message sent so far: the system journal's, or,
        given journal `namespaces`, those of every namespace and the system's."""
        selected = ["--namespace=*"] if namespaces else []
        for namespace in (None, *namespaces):
            chosen = [] if namespace is None else ["--namespace=" + namespace]
            self.run(["journalctl", *chosen, "--sync"], check=False)
        done = self.run(["journalctl", *selected, "--no-pager", "-o", "json", *arguments])
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def wait_listening(self, port, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done = self.run_network(["ss", "-Hltn", "sport = :%d" % port], seconds=10)
            if done.stdout.strip():
                return
            time.sleep(0.1)
        raise AssertionError("nothing listens on port %d in the box" % port)


def stop(process):
    with contextlib.suppress(OSError):
        process.stdin.close()
    process.stdout.close()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)


class Installed(harness.install.Installed):
    """`cmake --install` of a build into a directory of its own, as the
    box's units, generators and files: the units go to
    /etc/systemd/system, the generator to the generators' directory, the
    program and its helpers to their installed paths."""

    def __init__(self, build_dir):
        super().__init__(build_dir)
        root = self.directory + self.prefix
        self.units, self.generators, self.files = {}, {}, {}
        for directory, _, names in os.walk(root):
            for name in names:
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                if relative.startswith("lib/systemd/system/"):
                    with open(path, encoding="utf-8") as unit:
                        self.units[name] = unit.read()
                elif relative.startswith("lib/systemd/system-generators/"):
                    with open(path, encoding="utf-8") as generator:
                        self.generators[name] = generator.read()
                elif relative.startswith(("sbin/", "libexec/", "lib/")):
                    self.files[os.path.join(self.prefix, relative)] = ("copy", path)
