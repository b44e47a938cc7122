"""What the service tests share beyond the harness.

- skip_all(): a module whose super-server cannot run here calls it from its
  setUpModule; the line it prints first tells ctest that the whole test was
  skipped, not passed.
- installed(): the build installed into a DESTDIR of its own, as an
  administrator gets the program and the shipped service files.
- SyslogRecorder and in_namespace(): a super-server started through
  in_namespace() runs in a mount namespace whose /dev/log is a socket of the
  test and whose /run is empty, so that its own syslog lines and the
  program's reach the test, each with the PID of the process that sent it,
  and nothing it writes under /run touches the machine's.
- Origins: the harness's HTTP and HTTPS origins serving one large file, and
  fetch() to get it with curl through a proxy.
"""

import ast
import contextlib
import functools
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import harness
import harness.install


def skip_all(reason):
    """Skips every test of the module, and says so to ctest."""
    print("SKIPPED-ALL: %s" % reason, flush=True)
    sys.stderr.flush()
    raise unittest.SkipTest(reason)


def require_root_namespaces(what):
    """Skips the module unless it runs as root with mount namespaces (what
    `what` needs to switch to nobody and to get its own /dev/log)."""
    if os.geteuid() != 0:
        skip_all("%s starts the program as nobody: run as root" % what)
    if shutil.which("unshare") is None:
        skip_all("unshare is not installed (Debian: util-linux)")
    done = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10)
    if done.returncode != 0:
        skip_all("mount namespaces are refused here: %s" % done.stderr.decode().strip())


# ---------------------------------------------------------------- the installed tree

@functools.lru_cache(maxsize=None)
def installed_tree():
    """The build installed once per module (harness.install.Installed)."""
    return harness.install.Installed(harness.BUILD_DIR)


def remove_installed_tree():
    """For tearDownModule."""
    if installed_tree.cache_info().currsize:
        installed_tree().close()


def installed(relative):
    return installed_tree().path(relative)


EXAMPLES_DIR = "share/doc/wickerferry/examples"
PROGRAM = "sbin/wickerferry"


def read_text(path):
    with open(path, encoding="utf-8") as source:
        return source.read()


def replace_groups(text, changes):
    """`text` with group 1 of each (pattern, value) of `changes` replaced by
    value; each pattern must match exactly one line."""
    for pattern, value in changes:
        def replace(match, value=value):
            line, offset = match.group(0), match.start()
            return line[:match.start(1) - offset] + value + line[match.end(1) - offset:]

        text, count = re.subn(pattern, replace, text, flags=re.M)
        if count != 1:
            raise AssertionError("no single line matches %r" % pattern)
    return text


# ---------------------------------------------------------------- the system log

# Records each datagram with the sender's PID (from the kernel's credentials,
# so the program need not log its PID) as one line: PID, a tab, the message
# in Python's bytes notation. A process of its own, so that it drains the
# socket however busy the test is: a sender blocks once ten datagrams wait.
_RECORDER = r"""
import os, signal, socket, struct, sys
path, out = sys.argv[1], sys.argv[2]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
listener.bind(path)
os.chmod(path, 0o777)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
with open(out, "w", buffering=1) as sink:
    sink.write("ready\n")
    while True:
        data, ancillary, _, _ = listener.recvmsg(1 << 16, socket.CMSG_SPACE(12))
        pid = 0
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("3i", value[:12])[0]
        sink.write("%d\t%r\n" % (pid, data))
"""

SYSLOG_MESSAGE = re.compile(
    rb"^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^\s:\[]+)(?:\[(\d+)\])?: (.*?)\n?\Z", re.S)


class LogLine:
    def __init__(self, sender, priority, ident, message):
        self.sender = sender  # the PID of the process that sent it
        self.priority = priority
        self.ident = ident
        self.message = message

    def __repr__(self):
        return "%d %s: %s" % (self.sender, self.ident, self.message)


class SyslogRecorder:
    """A socket that stands in for /dev/log, drained by a process of its own."""

    def __init__(self, directory):
        directory = tempfile.mkdtemp(prefix="syslog-", dir=directory)
        os.chmod(directory, 0o755)
        self.path = os.path.join(directory, "log")
        self.record = os.path.join(directory, "record")
        self.process = subprocess.Popen([sys.executable, "-c", _RECORDER, self.path, self.record])
        if not harness.wait_until(lambda: self._ready() or self.process.poll() is not None, 10,
                                  every=0.02) or not self._ready():
            self.close()
            raise AssertionError("the syslog recorder did not start")

    def _ready(self):
        with contextlib.suppress(OSError):
            with open(self.record, encoding="ascii") as record:
                return record.readline() == "ready\n"
        return False

    def lines(self):
        """Every message so far, as LogLines; a malformed one fails the test."""
        found = []
        with open(self.record, encoding="ascii") as record:
            for text in record.read().splitlines()[1:]:
                sender, raw = text.split("\t", 1)
                raw = ast.literal_eval(raw)
                match = SYSLOG_MESSAGE.match(raw)
                if match is None:
                    raise AssertionError("malformed syslog message: %r" % raw)
                found.append(LogLine(int(sender), int(match.group(1)), match.group(2).decode(),
                                     match.group(4).decode(errors="replace")))
        return found

    def close(self):
        harness.stop_process(self.process)
        with contextlib.suppress(OSError):
            os.unlink(self.path)


# Run as root in a new mount namespace: /dev becomes a tmpfs with the usual
# character devices and /dev/log, /run an empty tmpfs; then the command.
_NAMESPACE_SCRIPT = r"""
set -eu
work=$1 log=$2
shift 2
mkdir -p "$work/host-dev"
mount --bind /dev "$work/host-dev"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom; do
    touch "/dev/$node"
    mount --bind "$work/host-dev/$node" "/dev/$node"
done
ln -s "$log" /dev/log
mount -t tmpfs -o mode=755 tmpfs /run
exec "$@"
"""


def in_namespace(command, workdir, syslog):
    """`command` as it runs in its own mount namespace with `syslog` as /dev/log."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _NAMESPACE_SCRIPT,
            "namespace", workdir, syslog.path] + command


class Started:
    """A process started in the foreground, its output going to a file."""

    def __init__(self, command, output, port, address="127.0.0.1"):
        self.output = output
        with open(output, "ab") as sink:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink,
                                            stderr=sink, start_new_session=True)
        if not harness.wait_listening(address, port, self.process):
            self.close()
            raise AssertionError("%s did not start listening:\n%s" % (command, self.read_output()))

    def read_output(self):
        with contextlib.suppress(OSError):
            with open(self.output, encoding="utf-8", errors="replace") as source:
                return source.read()
        return ""

    def close(self):
        harness.stop_process(self.process)
        # Whatever it started and left running goes with it.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)


# ---------------------------------------------------------------- origins and curl

class Origins:
    """The harness's http.server origins on 127.0.0.1, over http and over
    TLS, both serving /blob, several MiB of random bytes."""

    def __init__(self, directory):
        harness.require("curl", "openssl")
        files = os.path.join(directory, "files")
        os.makedirs(files, exist_ok=True)
        self.body = os.urandom(3 << 20)
        self.http = harness.WebOrigin(files)
        self.http.put_file("blob", self.body)
        self.https = harness.WebOrigin(files, tls=True)
        self.output = os.path.join(directory, "fetched")

    def fetch(self, proxy_port, origin):
        """Fetches /blob of `origin` with curl through the proxy; returns
        None or what went wrong."""
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.output)
        done = harness.curl("http://127.0.0.1:%d" % proxy_port, origin.url("/blob"), "--fail",
                            "--output", self.output)
        if done.returncode != 0:
            return "curl failed (%d): %s" % (done.returncode, done.stderr.decode().strip())
        with open(self.output, "rb") as fetched:
            data = fetched.read()
        if hashlib.sha256(data).digest() != hashlib.sha256(self.body).digest():
            return "%d bytes arrived, not the origin's %d" % (len(data), len(self.body))
        return None

    def close(self):
        self.http.close()
        self.https.close()
