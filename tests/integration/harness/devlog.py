"""The /dev/log listener: a datagram socket of the test that the program,
run in a mount namespace of its own, takes for /dev/log."""

import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading

SYSLOG_LINE = re.compile(rb"^<30>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d wickerferry: (.*)$", re.S)


def _unshare_command():
    """The command prefix that gives a private mount namespace, or None."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        try:
            done = subprocess.run(prefix + ["true"], capture_output=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return prefix
    return None


UNSHARE = _unshare_command()


def require_syslog(test):
    if UNSHARE is None:
        test.skipTest("mount namespaces (unshare -m) are not available here")


class Syslog:
    """A datagram socket that stands in for /dev/log."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="wickerferry-log-")
        self.path = os.path.join(self.directory, "log")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, 0o777)
        os.chmod(self.directory, 0o755)

    def messages(self):
        """Every message received so far, without its syslog header."""
        found = []
        while select.select([self.socket], [], [], 0)[0]:
            raw = self.socket.recv(65536)
            match = SYSLOG_LINE.match(raw)
            if match is None:
                raise AssertionError("malformed syslog message: %r" % raw)
            found.append(match.group(1))
        return found

    def close(self):
        self.socket.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def wrap_with_syslog(command, syslog):
    """`command` in a mount namespace whose /dev/log is `syslog`."""
    script = 'mount -t tmpfs tmpfs /dev && ln -s "$0" /dev/log && exec "$@"'
    return UNSHARE + ["sh", "-c", script, syslog.path] + command


class LogDrain(threading.Thread):
    """Reads `syslog` on in a thread, so that no sender ever blocks on it,
    and counts the request lines ("proxying ...") among the messages."""

    def __init__(self, syslog):
        super().__init__(daemon=True)
        self.syslog = syslog
        self.count = 0
        self.stopping = False
        syslog.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        syslog.socket.settimeout(0.2)
        self.start()

    def run(self):
        while not self.stopping:
            try:
                message = self.syslog.socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if b"proxying " in message:
                self.count += 1

    def stop(self):
        self.stopping = True
        self.join(5)


def stalled_resolver(test):
    """A command prefix whose program resolves names through a name server
    of the test on loopback that never answers, in a mount namespace of its
    own: only the hosts file and that server. Returns (prefix, server)."""
    require_syslog(test)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    test.addCleanup(server.close)
    try:
        server.bind(("127.0.0.77", 53))
    except OSError as error:
        test.skipTest("cannot bind a name server on 127.0.0.77:53 (%s)" % error)
    directory = tempfile.mkdtemp(prefix="wickerferry-resolv-")
    test.addCleanup(shutil.rmtree, directory, True)
    conf = os.path.join(directory, "resolv.conf")
    with open(conf, "w") as out:
        out.write("nameserver 127.0.0.77\noptions timeout:30 attempts:1\n")
    switch = os.path.join(directory, "nsswitch.conf")
    with open(switch, "w") as out:
        out.write("hosts: files dns\n")
    script = (
        'mount --bind "$0" /etc/resolv.conf'
        ' && { [ ! -e /etc/nsswitch.conf ] || mount --bind "$1" /etc/nsswitch.conf; }'
        ' && shift && exec "$@"'
    )
    return UNSHARE + ["sh", "-c", script, conf, switch], server
