"""Starts and stops what the benchmark measures, each on a free loopback port:
nginx as the origin, the upload sink, the log drain, tinyproxy and Squid as
peers (their configuration files are templates in bench/contenders/), and
the programs under super-servers.
"""

import contextlib
import os
import shlex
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
        for name, stop in reversed(self.stops):
            try:
                stop()
            except (OSError, subprocess.SubprocessError) as failure:
                log("stopping %s: %s" % (name, failure))
        self.stops = []


def file_name(name):
    """`name` as a file name: "wickerferry/tcpserver*4" is "wickerferry-tcpserver-x4"."""
    return name.replace("/", "-").replace("*", "-x").replace(" ", "-")


def stop_group(process):
    """Stops the leader, then whatever of its process group is left."""
    stop_process(process)
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)


def start_origin(services, directory, big_bytes):
    root = os.path.join(directory, "www")
    os.makedirs(root)
    with open(os.path.join(root, "small"), "wb") as small:
        small.write(b"x" * SMALL_BYTES)
    with open(os.path.join(root, "big"), "wb") as big:
        big.truncate(big_bytes)  # sparse: served from the page cache, no disk
    port = free_port()
    config = os.path.join(directory, "nginx.conf")
    with open(config, "w") as out:
        out.write(template("nginx.conf", user="user root root;" if os.geteuid() == 0 else "",
                           dir=directory, port=port, root=root))
    services.start("nginx", ["nginx", "-e", os.path.join(directory, "nginx-error.log"),
                             "-p", directory, "-c", config, "-g", "daemon off;"], port)
    return port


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


def start_tinyproxy(services, directory):
    port = free_port()
    state = os.path.join(directory, "tinyproxy")
    os.makedirs(state)
    os.chmod(state, 0o777)  # tinyproxy drops to nobody when started as root
    config = os.path.join(directory, "tinyproxy.conf")
    user = "User nobody\nGroup nogroup" if os.geteuid() == 0 else ""
    with open(config, "w") as out:
        out.write(template("tinyproxy.conf", user=user, port=port, state=state))
    services.start("tinyproxy", ["tinyproxy", "-d", "-c", config], port)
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


def super_servers():
    """The super-servers of bench/contenders/NAME.cmd: NAME and its command line.

    A command line names the listening address, port and program as $address,
    $port and $program; $config, where it appears, is the file
    bench/contenders/NAME.conf filled in with the same names and $dir."""
    found = {}
    for entry in sorted(os.listdir(os.path.join(HERE, "contenders"))):
        if entry.endswith(".cmd"):
            with open(os.path.join(HERE, "contenders", entry)) as source:
                lines = [line.strip() for line in source if line.strip()[:1] not in ("#", "")]
            if len(lines) != 1:
                raise RuntimeError("bench/contenders/%s holds %d command lines, not one"
                                   % (entry, len(lines)))
            found[entry[:-len(".cmd")]] = lines[0]
    return found


def start_super_server(services, directory, name, kind, line, program, port=None):
    """`program` under the super-server `kind`, whose command line is `line`."""
    port = port or free_port()
    values = {"address": "127.0.0.1", "port": port, "program": program}
    if "$config" in line:
        config = os.path.join(directory, "%s.%d.conf" % (kind, port))
        with open(config, "w") as out:
            out.write(template(kind + ".conf", dir=directory, **values))
        values["config"] = config
    command = [string.Template(word).substitute(values) for word in shlex.split(line)]
    services.start(name, command, port)
    return port


NFT_TABLE = "wickerferry_bench"


def nft(script):
    done = subprocess.run(["nft", "-f", "-"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError("nft refused the rules: %s" % done.stderr.strip())


def start_spread(services, directory, name, kind, line, program, count):
    """`count` instances of a super-server behind one port on 127.0.0.1.

    An nftables rule sends each new connection to the front port on to the
    next instance's port in turn (numgen inc mod N), as the kernel would
    spread them over several listeners of one address. Returns the front port."""
    if not any(stop_name == "nft" for stop_name, _ in services.stops):
        nft("table ip %s {\n chain output {\n  type nat hook output priority -100;\n"
            "  policy accept;\n }\n}\n" % NFT_TABLE)
        services.keep("nft", None, lambda: nft("delete table ip %s\n" % NFT_TABLE))
    ports = [start_super_server(services, directory, "%s.%d" % (name, index), kind, line,
                                program) for index in range(count)]
    front = free_port()
    choices = ", ".join("%d : %d" % (index, port) for index, port in enumerate(ports))
    nft("add rule ip %s output ip daddr 127.0.0.1 tcp dport %d dnat to 127.0.0.1 : "
        "numgen inc mod %d map { %s }\n" % (NFT_TABLE, front, count, choices))
    return front
