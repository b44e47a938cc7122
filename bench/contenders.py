"""Starts and stops what the benchmark measures, each on a free loopback port:
nginx as the origin, the upload sink, the log drain, tinyproxy and Squid as
peers (their configuration files are templates in bench/contenders/), socat
as a bare two-hop relay, the programs under systemd-socket-activate and
under each super-server that bench/contenders/NAME.cmd describes, N
instances of one behind an nftables rule, and the production deployment
under a systemd booted in namespaces, with nginx and a tinyproxy beside it
in its network namespace and CPU control group.
"""

import contextlib
import os
import re
import shlex
import shutil
import signal
import string
import subprocess
import sys
import time

from harness import SocketActivated, free_port, stop_process, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL_BYTES = 1024


def log(text):
    print(text, file=sys.stderr, flush=True)


def template(name, **values):
    """The file bench/contenders/NAME with its $names filled in."""
    with open(os.path.join(HERE, "contenders", name)) as source:
        return string.Template(source.read()).substitute(values)


class Services:
    """Every process the benchmark starts, stopped in reverse order by stop_all."""

    def __init__(self, directory):
        self.directory = directory
        self.stops = []
        self.pids = {}

    def start(self, name, command, port, **options):
        """Starts `command` in a process group of its own and waits for `port`."""
        output_path = os.path.join(self.directory, "%s.out" % file_name(name))
        with open(output_path, "wb") as output:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       **options)
        self.stops.append((name, lambda: stop_group(process)))
        self.pids[name] = process.pid
        if port is not None and not wait_listening("127.0.0.1", port, process, 30):
            with open(output_path, "rb") as failed:
                log(failed.read().decode(errors="replace")[-2000:])
            raise RuntimeError("%s did not listen on port %d" % (name, port))
        return process

    def keep(self, name, pid, stop):
        """Takes over a process started elsewhere, stopped with `stop()`."""
        self.stops.append((name, stop))
        self.pids[name] = pid

    def stop_all(self):
        """Stops everything, whatever fails; then raises if anything failed to stop."""
        failures = []
        for name, stop in reversed(self.stops):
            try:
                stop()
            except Exception as failure:  # noqa: BLE001 - the rest must stop all the same
                failures.append("stopping %s: %s" % (name, failure))
                log(failures[-1])
        self.stops = []
        if failures:
            raise RuntimeError("; ".join(failures))


def file_name(name):
    """`name` as a file name: "wickerferry/tcpserver*4" is "wickerferry-tcpserver-x4"."""
    return name.replace("/", "-").replace("*", "-x").replace(" ", "-")


def stop_group(process):
    """Stops the leader, then whatever of its process group is left."""
    stop_process(process)
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)


def start_origin(services, directory, big_bytes):
    """nginx on a free port, serving DIRECTORY/www; returns the port."""
    root = os.path.join(directory, "www")
    os.makedirs(root)
    with open(os.path.join(root, "small"), "wb") as small:
        small.write(b"x" * SMALL_BYTES)
    with open(os.path.join(root, "big"), "wb") as big:
        big.truncate(big_bytes)  # sparse: served from the page cache, no disk
    port = free_port()
    command = nginx_command(directory, "nginx", root, port)
    services.start("nginx", command, port)
    return port


def nginx_command(directory, name, root, port):
    """The command that runs nginx on `port` serving `root`, its files in DIRECTORY/NAME."""
    state = os.path.join(directory, name)
    os.makedirs(state)
    config = os.path.join(state, "nginx.conf")
    with open(config, "w") as out:
        out.write(template("nginx.conf", user="user root root;" if os.geteuid() == 0 else "",
                           dir=state, port=port, root=root))
    return ["nginx", "-e", os.path.join(state, "nginx-error.log"), "-p", state, "-c", config,
            "-g", "daemon off;"]


def start_sink(services):
    port = free_port()
    services.start("sink", [sys.executable, os.path.join(HERE, "sink.py"), str(port)], port)
    return port


def start_log_drain(services, path):
    """bench/drain.py on `path`, the socket that /dev/log names in the namespace."""
    services.start("log drain", [sys.executable, os.path.join(HERE, "drain.py"), path], None)
    for _ in range(500):
        if os.path.exists(path):
            return
        time.sleep(0.02)
    raise RuntimeError("the log drain did not bind %s" % path)


def start_tinyproxy(services, directory, name="tinyproxy", box=None):
    """tinyproxy on a free port; in `box`'s network namespace and CPU control
    group when given, as that box's clients and origin run. Returns the port."""
    port = free_port()
    state = os.path.join(directory, file_name(name))
    os.makedirs(state)
    os.chmod(state, 0o777)  # tinyproxy drops to nobody when started as root
    config = os.path.join(state, "tinyproxy.conf")
    user = "User nobody\nGroup nogroup" if os.geteuid() == 0 else ""
    with open(config, "w") as out:
        out.write(template("tinyproxy.conf", user=user, port=port, state=state))
    command = ["tinyproxy", "-d", "-c", config]
    if box is None:
        services.start(name, command, port)
        return port
    services.start(name, box.network_command(command), None)
    try:
        box.wait_listening(port)
    except AssertionError as failure:
        raise RuntimeError(str(failure))
    return port


def start_socat(services, name, target):
    """socat relaying each connection to a free port on to the port `target`
    with 1 MiB buffers: two hops and nothing else. Returns the port."""
    port = free_port()
    services.start(name, ["socat", "-b", "1048576",
                          "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
                          "TCP:127.0.0.1:%d" % target], port)
    return port


def start_squid(services, directory):
    port = free_port()
    state = os.path.join(directory, "squid")
    os.makedirs(state)
    os.chmod(state, 0o777)
    config = os.path.join(directory, "squid.conf")
    with open(config, "w") as out:
        out.write(template("squid.conf", port=port, state=state))
    services.start("squid", ["squid", "-N", "-f", config], port)
    return port


def start_socket_activated(services, name, program):
    """`program` under systemd-socket-activate, started as the tests start it."""
    activated = SocketActivated(program)
    services.keep(name, activated.process.pid, activated.close)
    return activated.port


ROOT = os.path.dirname(HERE)


class SuperServer:
    """A super-server as bench/contenders/NAME.cmd describes it.

    The file holds one command line, whose $address, $port, $program, $dir
    and $config are filled in. Where it has a line "config PATH", PATH (from
    the top of the source tree, a shipped configuration file) is copied to
    $config, and each line "set REGEX VALUE" replaces the first group of
    REGEX (a line of that file) with VALUE, filled in the same way. A first
    word with a slash is a path from the top of the source tree too."""

    def __init__(self, name, path):
        self.name = name
        self.config = None
        self.changes = []
        commands = []
        with open(path) as source:
            for line in source:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                word, _, rest = line.partition(" ")
                if word == "config":
                    self.config = os.path.join(ROOT, rest.strip())
                elif word == "set":
                    pattern, _, value = rest.strip().partition(" ")
                    self.changes.append((re.compile(pattern, re.M), value.strip()))
                else:
                    commands.append(line)
        if len(commands) != 1:
            raise RuntimeError("%s holds %d command lines, not one" % (path, len(commands)))
        self.words = shlex.split(commands[0])
        if "/" in self.words[0] and not os.path.isabs(self.words[0]):
            self.words[0] = os.path.join(ROOT, self.words[0])

    def missing(self):
        """Why this super-server cannot run here, or None."""
        if shutil.which(self.words[0]) is None:
            return "%s is not installed" % self.words[0]
        if self.config and not os.path.exists(self.config):
            return "%s is not in this tree" % self.config
        return None

    def command(self, directory, port, program):
        values = {"address": "127.0.0.1", "port": port, "program": program, "dir": directory}
        if self.config:
            with open(self.config) as shipped:
                text = shipped.read()
            for pattern, value in self.changes:
                match = pattern.search(text)
                if match is None:
                    raise RuntimeError("%s has no line that matches %s"
                                       % (self.config, pattern.pattern))
                filled = string.Template(value).substitute(values)
                text = text[:match.start(1)] + filled + text[match.end(1):]
            values["config"] = os.path.join(directory, "%s.%d.conf" % (self.name, port))
            with open(values["config"], "w") as out:
                out.write(text)
        return [string.Template(word).substitute(values) for word in self.words]


def super_servers():
    """Every super-server of bench/contenders/*.cmd that can run here, by name."""
    found = {}
    for entry in sorted(os.listdir(os.path.join(HERE, "contenders"))):
        if entry.endswith(".cmd"):
            server = SuperServer(entry[:-len(".cmd")], os.path.join(HERE, "contenders", entry))
            reason = server.missing()
            if reason is None:
                found[server.name] = server
            else:
                log("skipped %s: %s" % (server.name, reason))
    return found


def start_super_server(services, directory, name, server, program):
    """`program` under `server` on a free port; returns the port."""
    port = free_port()
    services.start(name, server.command(directory, port, program), port)
    return port


NFT_TABLE = "wickerferry_bench"


def nft(script):
    done = subprocess.run(["nft", "-f", "-"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError("nft refused the rules: %s" % done.stderr.strip())


def start_spread(services, directory, name, server, program, count):
    """`count` instances of a super-server behind one port on 127.0.0.1.

    An nftables rule sends each new connection to the front port on to the
    next instance's port in turn (numgen inc mod N), as the kernel would
    spread them over several listeners of one address. Returns the front port."""
    if not any(stop_name == "nft" for stop_name, _ in services.stops):
        nft("table ip %s {\n chain output {\n  type nat hook output priority -100;\n"
            "  policy accept;\n }\n}\n" % NFT_TABLE)
        services.keep("nft", None, lambda: nft("delete table ip %s\n" % NFT_TABLE))
    ports = [start_super_server(services, directory, "%s.%d" % (name, index), server, program)
             for index in range(count)]
    front = free_port()
    choices = ", ".join("%d : %d" % (index, port) for index, port in enumerate(ports))
    nft("add rule ip %s output ip daddr 127.0.0.1 tcp dport %d dnat to 127.0.0.1 : "
        "numgen inc mod %d map { %s }\n" % (NFT_TABLE, front, count, choices))
    return front


PRODUCTION_PORT = 3128  # where the shipped deployments listen, each in its box


def start_production(services, directory, build_dir, name, wants, settings, origin):
    """A shipped deployment of the build in `build_dir` (the unit `wants`, with
    /etc/default/wickerferry holding `settings`), installed into a real
    systemd booted in namespaces of its own (tests/service/systemd_boot.py),
    and nginx on the `origin` port in the same network namespace and CPU
    control group. Returns the box (its network_command runs a client there),
    or raises RuntimeError with the reason it cannot run here."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
    try:
        import systemd_boot
    except ImportError:
        raise RuntimeError("tests/service/systemd_boot.py is not in this tree")
    reason = systemd_boot.refusal()
    if reason is not None:
        raise RuntimeError(reason)
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        raise RuntimeError("%s is no CMake build directory to install from" % build_dir)
    try:
        installed = systemd_boot.Installed(build_dir)
    except AssertionError as failure:
        raise RuntimeError(str(failure))
    services.keep("install for the box", None, installed.close)
    target = ("[Unit]\nDescription=the deployment under benchmark\nRequires=sysinit.target\n"
              "After=sysinit.target\nWants=%s\nAfter=%s\n" % (wants, wants))
    units = dict(installed.units, **{"wickerferry-bench.target": target})
    files = dict(installed.files, **{"/etc/default/wickerferry": settings})
    box = systemd_boot.SystemdBox("wickerferry-bench.target", units=units,
                                  generators=installed.generators, files=files)
    try:
        box.__enter__()
    except AssertionError as failure:
        raise RuntimeError("the box did not boot: %s" % str(failure)[-1500:])
    services.keep("the box of " + name, box.pid, box.close)
    prefix = box.network_command([])
    origin_name = "nginx in the box of " + name
    services.start(origin_name, prefix + nginx_command(
        directory, file_name(origin_name), os.path.join(directory, "www"), origin), None)
    try:
        box.wait_listening(origin)
        box.wait_listening(PRODUCTION_PORT)
    except AssertionError as failure:
        raise RuntimeError(str(failure))
    return box
