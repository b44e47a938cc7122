"""Several hosts behind one address: the shipped HAProxy configuration in
front of hosts that each run the production deployment.

The balancer, every host, the origin and the client are network namespaces
of the test, wired as the shipped file describes: the client and the
balancer's front address on one bridge; the balancer's back address, the
hosts and the origin on another. Both bridges live in a namespace of their
own, so that no address, link or route is added outside the test's
namespaces. The balancer runs the shipped file with only its log target and
stats socket moved; each host runs the listener with the production arguments
on its own address; the origin records the address of every connection it
gets. Every namespace, link and process is removed again, whatever fails
(and a later run removes what a killed run left).
"""

import collections
import contextlib
import ctypes
import ipaddress
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import burst
import harness
import kit

CONFIG = os.path.join(harness.SOURCE_DIR, "deploy", "haproxy.cfg")
# The listener of the production deployment, as wickerferry-proxy@.service
# runs one instance with its connection log on (-v), with setpriv's user in
# place of the unit's dynamic user; each host adds its own address, the
# port, the concurrency and the program.
LISTENER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            os.path.join(harness.BUILD_DIR, "listener"), "-v"]
CLIENT = "198.51.100.100"
# A client address the balancer does not admit, on a network that the
# client and the balancer share besides their own.
OUTSIDER = "203.0.113.5"
BALANCER_OUTSIDE = "203.0.113.2"
BALANCER_BACK = "192.0.2.2"
ORIGIN = "192.0.2.80"
NAMESPACE_PREFIX = "wfbal-"
CLONE_NEWNET = 0x40000000
CONNECTED = b"HTTP/1.0 200 Connection established\r\n\r\n"
STATE_SECONDS = 30.0  # how long a host may take to go down or come back
PAGE = bytes(range(256)) * 1200  # a file of the real origin's
SMALL_BURST = {"count": 120, "concurrency": 20}

_libc = ctypes.CDLL(None, use_errno=True)


def ip(*arguments):
    done = subprocess.run(["ip", *arguments], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise OSError("ip %s: %s" % (" ".join(arguments), done.stderr.strip()))
    return done.stdout


def enter_namespace(fd):
    """Moves the calling thread (and the threads it starts later) into the
    network namespace open at `fd`; sockets keep the namespace they were
    made in."""
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def kill_namespace_processes(name):
    for pid in ip("netns", "pids", name).split():
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(pid), signal.SIGKILL)


def remove_stale_namespaces():
    """Removes the namespaces of earlier runs whose process is gone."""
    for line in ip("netns", "list").splitlines():
        name = line.split(" ", 1)[0]
        match = re.fullmatch(re.escape(NAMESPACE_PREFIX) + r"(\d+)-\w+", name)
        if match and not os.path.exists("/proc/%s" % match.group(1)):
            kill_namespace_processes(name)
            ip("netns", "del", name)


class Network:
    """Network namespaces of this run, and two bridges in one of them."""

    def __init__(self):
        self.tag = "%s%d-" % (NAMESPACE_PREFIX, os.getpid())
        self.nodes = []
        self.add("switch")

    def name(self, node):
        return self.tag + node

    def add(self, node):
        ip("netns", "add", self.name(node))
        self.nodes.append(node)
        ip("-n", self.name(node), "link", "set", "lo", "up")

    def bridge(self, bridge):
        ip("-n", self.name("switch"), "link", "add", bridge, "type", "bridge")
        ip("-n", self.name("switch"), "link", "set", bridge, "up")

    def port(self, node, device):
        """The switch's end of `node`'s `device`."""
        return "%s-%s" % (node, device)

    def plug(self, node, device, bridge, *addresses):
        switch = self.name("switch")
        ip("-n", switch, "link", "add", self.port(node, device), "type", "veth",
           "peer", "name", device, "netns", self.name(node))
        ip("-n", switch, "link", "set", self.port(node, device), "master", bridge, "up")
        for address in addresses:
            ip("-n", self.name(node), "addr", "add", address, "dev", device)
        ip("-n", self.name(node), "link", "set", device, "up")

    def set_port(self, node, device, state):
        ip("-n", self.name("switch"), "link", "set", self.port(node, device), state)

    def command(self, node, argv):
        return ["nsenter", "--net=/run/netns/" + self.name(node)] + argv

    def start(self, node, argv, log):
        """Starts `argv` in `node`, in a process group of its own."""
        return subprocess.Popen(self.command(node, argv), stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)

    @contextlib.contextmanager
    def entered(self, node):
        """The calling thread, and every thread it starts meanwhile, in `node`."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            target = os.open("/run/netns/" + self.name(node), os.O_RDONLY)
            try:
                enter_namespace(target)
                try:
                    yield
                finally:
                    enter_namespace(home)
            finally:
                os.close(target)
        finally:
            os.close(home)

    def close(self):
        for node in reversed(self.nodes):
            with contextlib.suppress(OSError):
                kill_namespace_processes(self.name(node))
                ip("netns", "del", self.name(node))


def stop_group(process):
    """Kills `process` and every process of its group (a super-server and the
    requests it started)."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def shipped_config():
    """The shipped file's text, its frontend address, admitted clients and hosts."""
    with open(CONFIG, encoding="utf-8") as source:
        text = source.read()
    bind = re.search(r"^\s*bind (\S+):(\d+)$", text, re.M)
    clients = re.search(r"^\s*acl clients src (\S+)$", text, re.M)
    hosts = re.findall(r"^\s*server (\S+) (\S+):(\d+)$", text, re.M)
    if not (bind and clients and hosts):
        raise AssertionError("%s lost its bind, acl clients or server lines" % CONFIG)
    front = (bind.group(1), int(bind.group(2)))
    return text, front, ipaddress.ip_network(clients.group(1)), [
        (name, address, int(port)) for name, address, port in hosts]


def moved_config(text, directory):
    """The shipped text with its log going to standard output and its stats
    socket in `directory`: nothing else changes."""
    for pattern, replacement in (
            (r"^(\s*)log /dev/log (\S+)$", r"\1log stdout format raw \2"),
            (r"^(\s*)stats socket \S+", r"\1stats socket %s/admin.sock" % directory)):
        text, count = re.subn(pattern, replacement, text, flags=re.M)
        if count != 1:
            raise AssertionError("%r matches %d lines of %s" % (pattern, count, CONFIG))
    return text


class Host:
    def __init__(self, name, address, port):
        self.name = name
        self.address = address
        self.port = port
        self.process = None


class Deployment:
    """The whole network, up and checked. What takes each piece down again
    goes into `cleanups` as soon as the piece exists. The shipped file's
    networks are taken for /24s."""

    def __init__(self, cleanups):
        text, self.front, clients, hosts = shipped_config()
        front_network = ipaddress.ip_network(self.front[0] + "/24", strict=False)
        back_network = ipaddress.ip_network(BALANCER_BACK + "/24", strict=False)
        if ipaddress.ip_address(CLIENT) not in clients or ipaddress.ip_address(OUTSIDER) in clients:
            raise AssertionError("the shipped clients %s do not fit the test's client" % clients)
        self.hosts = [Host(*host) for host in hosts]
        for host in self.hosts:
            if ipaddress.ip_address(host.address) not in back_network:
                raise AssertionError("host %s is not on %s" % (host.address, back_network))
        self.directory = tempfile.mkdtemp(prefix="wickerferry-balancer-")
        cleanups.append(lambda: shutil.rmtree(self.directory, ignore_errors=True))
        self.stats = os.path.join(self.directory, "admin.sock")
        self.log_path = os.path.join(self.directory, "haproxy.log")

        self.net = Network()
        cleanups.append(self.net.close)
        self.net.bridge("front")
        self.net.bridge("back")
        self.net.add("client")
        self.net.plug("client", "eth0", "front", "%s/%d" % (CLIENT, front_network.prefixlen),
                      OUTSIDER + "/24")
        self.net.add("balancer")
        self.net.plug("balancer", "eth0", "front",
                      "%s/%d" % (self.front[0], front_network.prefixlen),
                      BALANCER_OUTSIDE + "/24")
        self.net.plug("balancer", "eth1", "back", "%s/%d" % (BALANCER_BACK, back_network.prefixlen))
        self.net.add("origin")
        self.net.plug("origin", "eth0", "back", "%s/%d" % (ORIGIN, back_network.prefixlen))
        for host in self.hosts:
            self.net.add(host.name)
            self.net.plug(host.name, "eth0", "back",
                          "%s/%d" % (host.address, back_network.prefixlen))

        with self.net.entered("origin"):
            self.origin = burst.BurstOrigin(ORIGIN)
            cleanups.append(self.origin.close)
            os.mkdir(os.path.join(self.directory, "www"))
            self.web = harness.WebOrigin(os.path.join(self.directory, "www"), address=ORIGIN)
            cleanups.append(self.web.close)
        self.web.put_file("page", PAGE)
        self.peers = collections.Counter()
        self.peers_lock = threading.Lock()
        serve = self.origin.listener.serve

        def serve_and_record(connection, record):
            with self.peers_lock:
                self.peers[connection.getpeername()[0]] += 1
            serve(connection, record)

        self.origin.listener.serve = serve_and_record

        for host in self.hosts:
            self.start_super_server(host)
            cleanups.append(lambda host=host: host.process and stop_group(host.process))
        config = os.path.join(self.directory, "haproxy.cfg")
        with open(config, "w", encoding="utf-8") as out:
            out.write(moved_config(text, self.directory))
        with open(self.log_path, "wb") as log:
            self.balancer = self.net.start("balancer", ["haproxy", "-db", "-f", config], log)
        cleanups.append(lambda: stop_group(self.balancer))
        self.wait_for_states({host.name: "UP" for host in self.hosts}, fresh_checks=True)

    def start_super_server(self, host, program=None):
        path = os.path.join(self.directory, host.name + ".log")
        with open(path, "ab") as log:
            host.process = self.net.start(host.name, [
                *LISTENER, host.address, str(host.port), "256",
                program or harness.PROGRAM], log)
        with self.net.entered(host.name):
            if not harness.wait_listening(host.address, host.port, host.process):
                raise AssertionError("the listener on %s did not start" % host.name)

    def super_server_log(self, host):
        with open(os.path.join(self.directory, host.name + ".log"), encoding="utf-8") as log:
            return log.read()

    def stop_super_server(self, host):
        stop_group(host.process)
        host.process = None

    def break_program(self, host):
        """The super-server goes on accepting, but its program is missing (an
        upgrade gone wrong): each connection is closed unanswered."""
        self.stop_super_server(host)
        self.start_super_server(host, os.path.join(self.directory, "missing", "wickerferry"))

    def mend_program(self, host):
        self.stop_super_server(host)
        self.start_super_server(host)

    def unplug(self, host):
        self.net.set_port(host.name, "eth0", "down")

    def plug_back(self, host):
        self.net.set_port(host.name, "eth0", "up")

    # The balancer's view, from its stats socket.

    def command(self, line):
        with contextlib.closing(socket.socket(socket.AF_UNIX)) as control:
            control.settimeout(10)
            control.connect(self.stats)
            control.sendall(line.encode() + b"\n")
            return harness.read_until_closed(control).decode()

    def server_rows(self):
        lines = self.command("show stat").splitlines()
        fields = lines[0].lstrip("# ").split(",")
        rows = (dict(zip(fields, line.split(","))) for line in lines[1:] if line)
        return {row["svname"]: row for row in rows
                if row["pxname"] == "hosts" and row["svname"] != "BACKEND"}

    def wait_for_states(self, states, fresh_checks=False):
        """Waits until each named host has the state given (UP, DOWN, DRAIN);
        with `fresh_checks`, until its check has passed, too."""
        deadline = time.monotonic() + STATE_SECONDS
        while True:
            if self.balancer.poll() is not None:
                raise AssertionError("haproxy ended:\n" + self.log())
            try:
                rows = self.server_rows()
            except (FileNotFoundError, ConnectionRefusedError):
                rows = {}  # haproxy is still starting
            seen = {name: (rows[name]["status"], rows[name]["check_status"])
                    for name in states if name in rows}
            if len(seen) == len(states) and all(
                    seen[name][0] == state and (not fresh_checks or seen[name][1].endswith("OK"))
                    for name, state in states.items()):
                return
            if time.monotonic() > deadline:
                raise AssertionError("hosts %s after %.0f s, not %s"
                                     % (seen, STATE_SECONDS, states))
            time.sleep(0.2)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    # What the origin saw.

    def origin_peers(self):
        with self.peers_lock:
            return collections.Counter(self.peers)

    def new_origin_peer(self, before):
        """The source address of the one connection the origin got since
        `before`; it may be accepted a little after the proxy's connect."""
        deadline = time.monotonic() + 10
        while not self.origin_peers() - before and time.monotonic() < deadline:
            time.sleep(0.05)
        (address, count), = (self.origin_peers() - before).items()
        if count != 1:
            raise AssertionError("the origin got %d connections from %s" % (count, address))
        return address

    def burst(self, **options):
        """A burst from the client through the balancer: (outcome, the origin's
        new connections by source address)."""
        before = self.origin_peers()
        with self.net.entered("client"):
            outcome = burst.burst(self.front, origin=self.origin, **options)
        return outcome, self.origin_peers() - before

    def open_tunnel(self):
        """A CONNECT tunnel from the client to the origin through the balancer."""
        with self.net.entered("client"):
            tunnel = socket.create_connection(self.front, timeout=10)
        tunnel.sendall(b"CONNECT %s:%d HTTP/1.1\r\n\r\n" % (ORIGIN.encode(), self.origin.port))
        answer = b""
        while len(answer) < len(CONNECTED):
            chunk = tunnel.recv(len(CONNECTED) - len(answer))
            if not chunk:
                break
            answer += chunk
        if answer != CONNECTED:
            tunnel.close()
            raise AssertionError("CONNECT through the balancer got %r" % answer)
        return tunnel

    def connections_to_hosts(self):
        """{host name: peers} of the established connections to the hosts'
        port, on the hosts that have any. A health check's connection may be
        among them for a moment: a listing with more than one is taken
        again."""
        for _ in range(10):
            found = {}
            for host in self.hosts:
                listed = subprocess.run(
                    self.net.command(host.name, ["ss", "-Htn", "state", "established",
                                                 "( sport = :%d )" % host.port]),
                    capture_output=True, text=True, timeout=10, check=True).stdout
                peers = [line.split()[-1] for line in listed.splitlines()]
                if peers:
                    found[host.name] = peers
            if sum(len(peers) for peers in found.values()) == 1:
                break
            time.sleep(0.1)
        return found


def expected_answer(index):
    head = "".join("%s: %s\r\n" % field for field in burst.head_of(index))
    return b"HTTP/1.1 200 OK\r\n" + head.encode() + b"\r\n" + burst.body_of(index)


DEPLOYMENT = None


def setUpModule():
    global DEPLOYMENT
    if os.geteuid() != 0:
        kit.skip_all("network namespaces need root")
    for tool, package in (("ip", "iproute2"), ("ss", "iproute2"), ("nsenter", "util-linux"),
                          ("haproxy", "haproxy"), ("setpriv", "util-linux")):
        if shutil.which(tool) is None:
            kit.skip_all("%s is not installed (Debian: %s)" % (tool, package))
    remove_stale_namespaces()
    probe = "%s%d-probe" % (NAMESPACE_PREFIX, os.getpid())
    try:
        ip("netns", "add", probe)
    except OSError as error:
        kit.skip_all("network namespaces are refused here: %s" % error)
    ip("netns", "del", probe)
    cleanups = []
    unittest.addModuleCleanup(lambda: [cleanup() for cleanup in reversed(cleanups)])
    DEPLOYMENT = Deployment(cleanups)


class Serving(unittest.TestCase):
    def test_curl_gets_a_file_of_http_server_through_the_balancer(self):
        proxy = "http://%s:%d" % DEPLOYMENT.front
        for how, options in (("relayed", ()), ("tunnelled", ("--proxytunnel",))):
            with self.subTest(how):
                with DEPLOYMENT.net.entered("client"):
                    done = harness.curl(proxy, DEPLOYMENT.web.url("/page"), *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout == PAGE, "%d bytes, not the file" % len(done.stdout))

    def test_bursts_are_spread_over_every_host_and_reach_the_origin_once_each(self):
        hosts = {host.address for host in DEPLOYMENT.hosts}
        for connect in (False, True):
            with self.subTest(connect=connect):
                outcome, peers = DEPLOYMENT.burst(connect=connect)
                self.assertTrue(outcome, outcome.summary())
                self.assertEqual(set(peers), hosts, "the origin saw %s" % dict(peers))
                self.assertEqual(sum(peers.values()), burst.COUNT)
                fair = burst.COUNT // len(hosts)
                for address, count in peers.items():
                    self.assertGreater(count, fair // 4, "host %s: %s" % (address, dict(peers)))


class SourceAddresses(unittest.TestCase):
    def test_hosts_see_the_balancer_origins_the_host_and_only_the_log_the_client(self):
        before = DEPLOYMENT.origin_peers()
        tunnel = DEPLOYMENT.open_tunnel()
        with tunnel:
            carriers = DEPLOYMENT.connections_to_hosts()
            self.assertEqual(len(carriers), 1, carriers)
            (name, [peer]), = carriers.items()
            self.assertEqual(peer.rsplit(":", 1)[0], BALANCER_BACK)
            carrier = next(host for host in DEPLOYMENT.hosts if host.name == name)
            self.assertEqual(DEPLOYMENT.new_origin_peer(before), carrier.address)
            # The client ends its sending side after its request and still
            # gets the whole answer through the balancer.
            tunnel.sendall(b"GET /burst/5 HTTP/1.0\r\n\r\n")
            tunnel.shutdown(socket.SHUT_WR)
            self.assertEqual(harness.read_until_closed(tunnel), expected_answer(5))
            client_port = tunnel.getsockname()[1]
        # The balancer's log line names the client and, after "via", the
        # address the host saw.
        client = "%s:%d " % (CLIENT, client_port)
        deadline = time.monotonic() + 10
        while True:
            logged = [line for line in DEPLOYMENT.log().splitlines()
                      if line.startswith(client) and line.endswith(" via " + peer)]
            if logged or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(logged), 1, DEPLOYMENT.log()[-2000:])
        self.assertIn(" hosts/%s " % name, logged[0])
        # The host's listener records the same balancer address and port.
        address, port = peer.rsplit(":", 1)
        record = re.compile(r"^listener: pid \d+ from %s:%s to %s:%d$" % (
            re.escape(address), port, re.escape(carrier.address), carrier.port), re.M)
        self.assertRegex(DEPLOYMENT.super_server_log(carrier), record)

    def test_a_client_the_balancer_does_not_admit_gets_nothing_through(self):
        before = DEPLOYMENT.origin_peers()
        with DEPLOYMENT.net.entered("client"):
            outsider = socket.socket()
        answer = b""
        with outsider:
            outsider.settimeout(10)
            outsider.bind((OUTSIDER, 0))
            # The balancer resets the connection at once, maybe before
            # connect returns.
            with contextlib.suppress(ConnectionResetError, BrokenPipeError):
                outsider.connect(DEPLOYMENT.front)
                outsider.sendall(b"GET %s HTTP/1.0\r\n\r\n" % DEPLOYMENT.origin.url(1).encode())
                while chunk := outsider.recv(1 << 16):
                    answer += chunk
        self.assertEqual(answer, b"")
        self.assertEqual(DEPLOYMENT.origin_peers(), before)


# How a host dies, how it comes back, and whether the balancer's retries
# save the requests it gets before the health check notices. They cannot
# where the connection was taken: the request is on its way.
DEATHS = (
    ("its super-server is gone: connections are refused",
     Deployment.stop_super_server, Deployment.start_super_server, True),
    ("its network is cut: connection attempts go unanswered",
     Deployment.unplug, Deployment.plug_back, True),
    ("its program is missing: connections are taken and closed",
     Deployment.break_program, Deployment.mend_program, False),
)


class DeadHost(unittest.TestCase):
    def test_a_dead_host_loses_no_request_is_taken_out_and_comes_back(self):
        for how, kill, revive, retried in DEATHS:
            with self.subTest(how):
                host = DEPLOYMENT.hosts[0]
                others = {other.name: "UP" for other in DEPLOYMENT.hosts[1:]}
                kill(DEPLOYMENT, host)
                try:
                    if retried:
                        outcome, peers = DEPLOYMENT.burst(**SMALL_BURST)
                        self.assertTrue(outcome, "before the check: " + outcome.summary())
                        self.assertEqual(sum(peers.values()), SMALL_BURST["count"])
                        self.assertNotIn(host.address, peers)
                    DEPLOYMENT.wait_for_states(dict(others, **{host.name: "DOWN"}))
                    outcome, peers = DEPLOYMENT.burst(**SMALL_BURST)
                    self.assertTrue(outcome, "once it is down: " + outcome.summary())
                    self.assertEqual(sum(peers.values()), SMALL_BURST["count"])
                    self.assertNotIn(host.address, peers)
                finally:
                    revive(DEPLOYMENT, host)
                DEPLOYMENT.wait_for_states(dict(others, **{host.name: "UP"}))
                outcome, peers = DEPLOYMENT.burst(**SMALL_BURST)
                self.assertTrue(outcome, "once it is back: " + outcome.summary())
                self.assertIn(host.address, peers)


class Draining(unittest.TestCase):
    def test_a_draining_host_gets_no_new_connection_and_keeps_its_tunnel(self):
        before = DEPLOYMENT.origin_peers()
        tunnel = DEPLOYMENT.open_tunnel()
        with tunnel:
            address = DEPLOYMENT.new_origin_peer(before)
            host = next(host for host in DEPLOYMENT.hosts if host.address == address)
            others = {other.name: "UP" for other in DEPLOYMENT.hosts if other is not host}
            DEPLOYMENT.command("set server hosts/%s state drain" % host.name)
            try:
                DEPLOYMENT.wait_for_states(dict(others, **{host.name: "DRAIN"}))
                outcome, peers = DEPLOYMENT.burst(**SMALL_BURST)
                self.assertTrue(outcome, outcome.summary())
                self.assertNotIn(host.address, peers)
                tunnel.sendall(b"GET /burst/6 HTTP/1.0\r\n\r\n")
                self.assertEqual(harness.read_until_closed(tunnel), expected_answer(6))
            finally:
                DEPLOYMENT.command("set server hosts/%s state ready" % host.name)
        DEPLOYMENT.wait_for_states(dict(others, **{host.name: "UP"}))


if __name__ == "__main__":
    unittest.main()
