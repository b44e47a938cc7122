"""Measures wickerferry beside the floor of its design and beside its peers.

Started by bench/run, which installs the tools and builds the programs. This
script starts everything on loopback on free ports with its own configuration
files in a temporary directory (nginx as the origin, tinyproxy and Squid as
peers, wickerferry and the floor program under systemd-socket-activate),
measures, stops everything it started, and writes results.md, results.json
and results.png into the output directory.

Every figure is the median of several rounds. Within a round the contenders
run one after another on the same machine, and every ratio is taken within a
round before its median is taken, so that a noisy machine moves numerator and
denominator together.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMALL_BYTES = 1024
CHUNK = 1 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited with status %d" % (process.args[0], process.returncode))
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
            return
        time.sleep(0.05)
    raise RuntimeError("%s did not listen on port %d" % (process.args[0], port))


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def memory_kib(pid):
    """VmHWM (peak resident set) and VmRSS of a process, in KiB."""
    values = {}
    with contextlib.suppress(OSError), open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                values[name] = int(rest.split()[0])
    return values


def rotated(names, index):
    """The contenders in the order of round `index`: each goes first in turn."""
    shift = index % len(names)
    return names[shift:] + names[:shift]


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- services


class Services:
    """Every process the benchmark starts, each in its own process group."""

    def __init__(self, directory):
        self.directory = directory
        self.processes = []

    def start(self, name, command, port, **options):
        output = open(os.path.join(self.directory, name + ".out"), "wb")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True, **options)
        output.close()
        self.processes.append((name, process))
        try:
            wait_for_port(port, process)
        except RuntimeError:
            with open(os.path.join(self.directory, name + ".out"), "rb") as failed:
                log(failed.read().decode(errors="replace")[-2000:])
            raise
        return process

    def stop_all(self):
        for _, process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
        for name, process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                log("%s did not stop on SIGTERM; killing it" % name)
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=10)
        self.processes = []


def start_origin(services, directory, big_bytes):
    root = os.path.join(directory, "www")
    os.makedirs(root)
    with open(os.path.join(root, "small"), "wb") as small:
        small.write(b"x" * SMALL_BYTES)
    with open(os.path.join(root, "big"), "wb") as big:
        big.truncate(big_bytes)  # sparse: served from the page cache, no disk
    port = free_port()
    user = "user root root;" if os.geteuid() == 0 else ""
    config = os.path.join(directory, "nginx.conf")
    with open(config, "w") as out:
        out.write("""%(user)s
worker_processes 4;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %(dir)s/nginx-body;
    proxy_temp_path %(dir)s/nginx-proxy;
    fastcgi_temp_path %(dir)s/nginx-fastcgi;
    uwsgi_temp_path %(dir)s/nginx-uwsgi;
    scgi_temp_path %(dir)s/nginx-scgi;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        default_type application/octet-stream;
    }
}
""" % {"user": user, "dir": directory, "port": port, "root": root})
    services.start("nginx", ["nginx", "-e", os.path.join(directory, "nginx-error.log"),
                             "-p", directory, "-c", config, "-g", "daemon off;"], port)
    return port


def start_sink(services, port):
    services.start("sink", [sys.executable, os.path.abspath(__file__), "--sink", str(port)], port)


def run_sink(port):
    """Reads "UPLOAD N\\n" and N bytes per connection, then answers "done\\n"."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    while True:
        connection, _ = listener.accept()
        with connection:
            head = b""
            while b"\n" not in head:
                piece = connection.recv(4096)
                if not piece:
                    break
                head += piece
            line, _, extra = head.partition(b"\n")
            if not line.startswith(b"UPLOAD "):
                continue
            left = int(line.split()[1]) - len(extra)
            while left > 0:
                count = connection.recv_into(view[:min(left, CHUNK)])
                if count == 0:
                    break
                left -= count
            if left == 0:
                with contextlib.suppress(OSError):
                    connection.sendall(b"done\n")


def start_tinyproxy(services, directory):
    port = free_port()
    state = os.path.join(directory, "tinyproxy")
    os.makedirs(state)
    os.chmod(state, 0o777)  # tinyproxy drops to nobody when started as root
    config = os.path.join(directory, "tinyproxy.conf")
    user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
    with open(config, "w") as out:
        out.write("""%sPort %d
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
LogFile "%s/tinyproxy.log"
DisableViaHeader Yes
""" % (user, port, state))
    services.start("tinyproxy", ["tinyproxy", "-d", "-c", config], port)
    return port


def start_squid(services, directory):
    port = free_port()
    state = os.path.join(directory, "squid")
    os.makedirs(state)
    os.chmod(state, 0o777)
    config = os.path.join(directory, "squid.conf")
    with open(config, "w") as out:
        out.write("""http_port 127.0.0.1:%(port)d
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log %(state)s/cache.log
pid_filename %(state)s/squid.pid
coredump_dir %(state)s
visible_hostname localhost
dns_nameservers 127.0.0.1
pinger_enable off
shutdown_lifetime 0 seconds
max_filedescriptors 4096
forwarded_for delete
via off
""" % {"port": port, "state": state})
    services.start("squid", ["squid", "-N", "-f", config], port)
    return port


def start_activated(services, name, program, syslog_path):
    port = free_port()
    command = ["systemd-socket-activate", "--inetd", "--accept", "--listen=127.0.0.1:%d" % port,
               program]
    # The super-server's note on every connection would cost it a write each.
    environment = dict(os.environ, SYSTEMD_LOG_LEVEL="warning")
    services.start(name, wrap_with_log(command, syslog_path), port, env=environment)
    return port


UNSHARE = []  # the prefix that gives a private mount namespace, once found


def wrap_with_log(command, syslog_path):
    """Runs `command` in a mount namespace whose /dev/log is the benchmark's.

    Each request then pays for its syslog line as it would on a real machine,
    without filling that machine's journal."""
    if syslog_path is None:
        return command
    script = ('mount --bind /dev/null "$1" && mount -t tmpfs tmpfs /dev && touch /dev/null '
              '&& mount --bind "$1" /dev/null && ln -s "$0" /dev/log && shift && exec "$@"')
    return UNSHARE + ["sh", "-c", script, syslog_path, syslog_path + ".null"] + command


def start_log_drain(services, directory):
    """A datagram socket read by a process of its own, standing in for /dev/log."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            UNSHARE[:] = prefix
            break
    else:
        return None
    path = os.path.join(directory, "log")
    # Where each namespace keeps the real /dev/null before it covers /dev.
    with open(path + ".null", "w"):
        pass
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--drain", path],
                               start_new_session=True)
    services.processes.append(("log drain", process))
    deadline = time.monotonic() + 10
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    return path


def run_drain(path):
    drain = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    drain.bind(path)
    os.chmod(path, 0o777)
    while True:
        drain.recv(65536)


# ---------------------------------------------------------------- transfers


def read_head(connection, pending=b""):
    while b"\r\n\r\n" not in pending:
        piece = connection.recv(65536)
        if not piece:
            raise RuntimeError("connection closed inside a header block: %r" % pending[:200])
        pending += piece
    head, _, rest = pending.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" ":
        raise RuntimeError("unexpected answer: %r" % status)
    return rest


def open_tunnel(proxy_port, origin_port):
    connection = socket.create_connection(("127.0.0.1", proxy_port))
    target = "127.0.0.1:%d" % origin_port
    connection.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    rest = read_head(connection)
    if rest:
        raise RuntimeError("bytes behind the 200 line")
    return connection


def download(proxy_port, origin_port, size, tunnel, sample=None):
    """Seconds to fetch `size` body bytes; through a proxy unless proxy_port is None."""
    started = time.monotonic()
    if proxy_port is None:
        connection = socket.create_connection(("127.0.0.1", origin_port))
        target = "/big"
    elif tunnel:
        connection = open_tunnel(proxy_port, origin_port)
        target = "/big"
    else:
        connection = socket.create_connection(("127.0.0.1", proxy_port))
        target = "http://127.0.0.1:%d/big" % origin_port
    with connection:
        connection.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                            % (target, origin_port)).encode())
        left = size - len(read_head(connection))
        buffer = bytearray(CHUNK)
        view = memoryview(buffer)
        marks = [size // 2, size // 20] if sample else []
        while left > 0:
            count = connection.recv_into(view)
            if count == 0:
                raise RuntimeError("body cut short by %d bytes" % left)
            left -= count
            if marks and left <= marks[0]:
                marks.pop(0)
                sample()
    return time.monotonic() - started


def upload(proxy_port, sink_port, size):
    started = time.monotonic()
    if proxy_port is None:
        connection = socket.create_connection(("127.0.0.1", sink_port))
    else:
        connection = open_tunnel(proxy_port, sink_port)
    with connection:
        connection.sendall(b"UPLOAD %d\n" % size)
        block = bytes(CHUNK)
        left = size
        while left > 0:
            piece = block if left >= CHUNK else block[:left]
            connection.sendall(piece)
            left -= len(piece)
        answer = b""
        while not answer.endswith(b"\n"):
            piece = connection.recv(64)
            if not piece:
                break
            answer += piece
        if answer != b"done\n":
            raise RuntimeError("the sink did not confirm the upload: %r" % answer)
    return time.monotonic() - started


# ---------------------------------------------------------------- request rate


WRK_LINE = re.compile(r"^\s*(50|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)
UNIT = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def wrk_script(directory, name, origin_port, absolute):
    path = os.path.join(directory, "wrk-%s.lua" % name)
    target = ("http://127.0.0.1:%d/small" % origin_port) if absolute else "/small"
    with open(path, "w") as out:
        out.write('wrk.path = "%s"\nwrk.headers["Host"] = "127.0.0.1:%d"\n'
                  'wrk.headers["Connection"] = "close"\n' % (target, origin_port))
    return path


def run_wrk(port, script, concurrency, seconds):
    threads = min(concurrency, 4)
    done = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % concurrency, "-d%gs" % seconds,
                           "--latency", "--timeout", "10s", "-s", script,
                           "http://127.0.0.1:%d/" % port],
                          capture_output=True, text=True, timeout=seconds + 60)
    text = done.stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if done.returncode != 0 or rate is None:
        raise RuntimeError("wrk failed: %s %s" % (text, done.stderr))
    latency = {int(p): float(v) * UNIT[u] for p, v, u in WRK_LINE.findall(text)}
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                        text)
    requests = re.search(r"(\d+) requests in", text)
    return {"rps": float(rate.group(1)), "p50": latency.get(50), "p99": latency.get(99),
            "failed": int(failed.group(1)) if failed else 0,
            "socket_errors": sum(int(g) for g in sockets.groups()) if sockets else 0,
            "requests": int(requests.group(1)) if requests else 0}


# ---------------------------------------------------------------- instructions


# What systemd-socket-activate hands its children: the C library's start-up
# work grows with the environment, so a count taken in a shell's would not
# be the count of a real request.
SUPER_SERVER_ENVIRONMENT = {name: os.environ[name] for name in ("PATH", "HOME", "TERM")
                            if name in os.environ}


def callgrind(program, directory, request, tag, toggle, syslog_path):
    out = os.path.join(directory, "callgrind.%s" % tag)
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if toggle:
        command.append("--toggle-collect=" + toggle)
    ours, theirs = socket.socketpair()
    with ours, theirs:
        process = subprocess.Popen(wrap_with_log(command + [program], syslog_path), stdin=theirs,
                                   stdout=theirs, stderr=subprocess.DEVNULL,
                                   env=SUPER_SERVER_ENVIRONMENT)
        theirs.close()
        ours.sendall(request)
        ours.settimeout(60)
        answer = b""
        with contextlib.suppress(socket.timeout, ConnectionError):
            while True:
                piece = ours.recv(65536)
                if not piece:
                    break
                answer += piece
        process.wait(timeout=60)
    with open(out) as profile:
        for line in profile:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    return total, answer


# ---------------------------------------------------------------- the run


def measure(args):
    rounds = args.rounds
    quick = args.quick
    directory = tempfile.mkdtemp(prefix="wickerferry-bench-")
    os.chmod(directory, 0o755)
    big = args.big_mib << 20
    up = args.up_mib << 20
    services = Services(directory)
    results = {"rounds": rounds, "quick": quick, "concurrency": args.concurrency,
               "seconds": args.seconds, "big_bytes": big, "up_bytes": up, "machine": {
                   "cpus": os.cpu_count(), "kernel": os.uname().release}}
    try:
        origin = start_origin(services, directory, big)
        sink = free_port()
        start_sink(services, sink)
        syslog_path = start_log_drain(services, directory)
        results["syslog"] = syslog_path is not None
        args.syslog_path = syslog_path
        ports = {
            "wickerferry": start_activated(services, "wickerferry", args.program, syslog_path),
            "floor": start_activated(services, "floor", args.floor, syslog_path),
            "tinyproxy": start_tinyproxy(services, directory),
            "squid": start_squid(services, directory),
        }
        listener_pid = {name: process.pid for name, process in services.processes}
        results["versions"] = versions()
        results["instructions"] = measure_instructions(args, directory, origin)
        results["requests"] = measure_requests(args, directory, origin, ports)
        results["transfers"], results["memory"] = measure_transfers(
            args, origin, sink, ports, services, listener_pid)
        results["process"] = measure_process(args, directory, origin)
    finally:
        services.stop_all()
        if args.keep:
            log("kept %s" % directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)
    return results


def versions():
    found = {}
    for name, command in (("nginx", ["nginx", "-v"]), ("tinyproxy", ["tinyproxy", "-v"]),
                          ("squid", ["squid", "-v"]), ("wrk", ["wrk", "-v"])):
        done = subprocess.run(command, capture_output=True, text=True)
        text = (done.stdout + done.stderr).strip().splitlines()
        found[name] = text[0].split(" [")[0].split(" Copyright")[0] if text else "?"
    return found


def measure_instructions(args, directory, origin):
    log("instructions per request (callgrind)")
    small = ("GET http://127.0.0.1:%d/small HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             "Connection: close\r\n\r\n" % (origin, origin)).encode()
    refused = ("GET http://127.0.0.1:%d/small HTTP/1.1\r\n\r\n" % free_port()).encode()
    cases = [("wickerferry", args.program, small, None),
             ("wickerferry in main", args.program, small, "main"),
             ("floor", args.floor, small, None),
             ("floor in main", args.floor, small, "main"),
             ("wickerferry 400 reply", args.program, b"garbage\r\n\r\n", None),
             ("wickerferry 503 reply", args.program, refused, None)]
    found = {}
    for name, program, request, toggle in cases:
        counts = []
        for index in range(max(1, min(args.rounds, 3))):
            total, answer = callgrind(program, directory, request,
                                      "%s.%d" % (name.replace(" ", "-"), index), toggle,
                                      args.syslog_path)
            counts.append(total)
        if request is small and not answer.endswith(b"x" * SMALL_BYTES):
            raise RuntimeError("%s did not relay the small page: %r" % (name, answer[:200]))
        found[name] = median(counts)
        log("  %-24s %d" % (name, found[name]))
    found["ratio"] = found["wickerferry"] / found["floor"]
    return found


def measure_requests(args, directory, origin, ports):
    log("requests per second, %d s per figure, %d rounds" % (args.seconds, args.rounds))
    contenders = ["wickerferry", "floor", "tinyproxy", "squid", "nginx"]
    scripts = {name: wrk_script(directory, name, origin, name != "nginx") for name in contenders}
    port_of = dict(ports, nginx=origin)
    found = {}
    for concurrency in args.concurrency:
        rows = {name: [] for name in contenders}
        for index in range(args.rounds):
            for name in rotated(contenders, index):
                rows[name].append(run_wrk(port_of[name], scripts[name], concurrency,
                                          args.seconds))
        entry = {}
        for name in contenders:
            entry[name] = {key: median([r[key] for r in rows[name] if r[key] is not None])
                           for key in ("rps", "p50", "p99")}
            for key in ("failed", "socket_errors", "requests"):
                entry[name][key] = sum(r[key] for r in rows[name])
            entry[name]["ratio_to_floor"] = median(
                [r["rps"] / f["rps"] for r, f in zip(rows[name], rows["floor"])])
        found[str(concurrency)] = entry
        for name in contenders:
            if entry[name]["failed"] * 100 > entry[name]["requests"]:
                raise RuntimeError("%s answered %d of %d requests with an error status" % (
                    name, entry[name]["failed"], entry[name]["requests"]))
        log("  c=%-3d " % concurrency + "  ".join(
            "%s %.0f/s" % (name, entry[name]["rps"]) for name in contenders))
    return found


def measure_transfers(args, origin, sink, ports, services, listener_pid):
    big = args.big_mib << 20
    up = args.up_mib << 20
    log("bytes per second: %d MiB relayed and tunnelled down, %d MiB up, %d rounds"
        % (args.big_mib, args.up_mib, args.rounds))
    contenders = ["direct", "wickerferry", "floor", "tinyproxy", "squid"]
    kinds = [("relay", big), ("tunnel down", big), ("tunnel up", up)]
    seconds = {kind: {name: [] for name in contenders} for kind, _ in kinds}
    memory = {name: [] for name in ("wickerferry", "floor", "tinyproxy", "squid")}
    failures = {name: [] for name in contenders}

    def sampler(name, readings):
        def sample():
            pid = listener_pid[name]
            targets = children_of(pid) if name in ("wickerferry", "floor") else [pid]
            for target in targets:
                readings.append(memory_kib(target))
        return sample

    for index in range(args.rounds):
        for kind, size in kinds:
            for name in rotated(contenders, index):
                port = ports.get(name)
                readings = []
                for attempt in range(3):
                    # A failure is reported in the table; only a contender that
                    # fails three times in a row stops the benchmark.
                    try:
                        if kind == "tunnel up":
                            took = upload(port, sink, size)
                        else:
                            sampled = kind == "relay" and name in memory
                            hook = sampler(name, readings) if sampled else None
                            took = download(port, origin, size, kind == "tunnel down", hook)
                        break
                    except (OSError, RuntimeError) as failure:
                        failures[name].append("%s: %s" % (kind, failure))
                        log("  %s, %s: %s" % (name, kind, failure))
                        if attempt == 2:
                            raise
                seconds[kind][name].append(took)
                if readings:
                    memory[name].append(max(r.get("VmHWM", 0) for r in readings))
    found = {}
    for kind, size in kinds:
        entry = {}
        for name in contenders:
            rates = [size / took for took in seconds[kind][name]]
            entry[name] = {"bytes_per_second": median(rates)}
            for other in ("direct", "floor", "tinyproxy", "squid"):
                if other != name:
                    entry[name]["ratio_to_" + other] = median(
                        [o / t for t, o in zip(seconds[kind][name], seconds[kind][other])])
        found[kind] = entry
        log("  %-12s " % kind + "  ".join(
            "%s %.0f MiB/s" % (name, entry[name]["bytes_per_second"] / (1 << 20))
            for name in contenders))
    for name, found_failures in failures.items():
        for kind, _ in kinds:
            found[kind][name]["failures"] = sum(1 for f in found_failures if f.startswith(kind))
    peak = {name: median(values) for name, values in memory.items()}
    peak["ratio"] = peak["wickerferry"] / peak["floor"] if peak.get("floor") else float("nan")
    log("  peak RSS KiB: " + "  ".join("%s %s" % item for item in peak.items()))
    return found, peak


def measure_process(args, directory, origin):
    """Wall time of one request run by hand: request from a file, answer to /dev/null."""
    log("one process by hand (hyperfine)")
    request = os.path.join(directory, "request")
    with open(request, "wb") as out:
        out.write(("GET http://127.0.0.1:%d/small HTTP/1.0\r\n\r\n" % origin).encode())
    export = os.path.join(directory, "hyperfine.json")
    ratios, means = [], {"wickerferry": [], "floor": []}
    for _ in range(args.rounds):
        subprocess.run(wrap_with_log(["hyperfine", "--style", "none", "--warmup", "10",
                        "--runs", str(args.process_runs), "--export-json", export,
                        "%s < %s > /dev/null" % (args.program, request),
                        "%s < %s > /dev/null" % (args.floor, request)],
                                     args.syslog_path),
                       check=True, capture_output=True, timeout=600)
        with open(export) as data:
            timings = [entry["median"] for entry in json.load(data)["results"]]
        means["wickerferry"].append(timings[0])
        means["floor"].append(timings[1])
        ratios.append(timings[0] / timings[1])
    found = {name: median(values) for name, values in means.items()}
    found["ratio"] = median(ratios)
    log("  wickerferry %.3f ms, floor %.3f ms" % (found["wickerferry"] * 1000,
                                                  found["floor"] * 1000))
    return found


# ---------------------------------------------------------------- report


def mib(rate):
    return "%.0f" % (rate / (1 << 20))


def write_report(results, out_dir, command):
    lines = []
    emit = lines.append
    machine = results["machine"]
    emit("Command: `%s`  " % command)
    emit("Machine: %d CPUs, Linux %s; %d rounds per figure, each figure the median, each ratio "
         "the median of the ratios within a round.%s" % (
             machine["cpus"], machine["kernel"], results["rounds"],
             " Quick mode: the figures are not meaningful." if results["quick"] else ""))
    emit("")
    emit("Peers: " + "; ".join(results["versions"].values()) + ".")
    emit("")
    emit("### Requests per second, 1 KiB response, one connection per request")
    emit("")
    emit("%g s per figure. Ratio: to the floor program in the same round. Latency in ms."
         % results["seconds"])
    emit("")
    emit("| concurrency | contender | requests/s | p50 | p99 | ratio to floor "
         "| requests, all rounds | failed | socket errors |")
    emit("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for concurrency, entry in results["requests"].items():
        for name, row in entry.items():
            emit("| %s | %s | %.0f | %.2f | %.2f | %.2f | %d | %d | %d |" % (
                concurrency, name, row["rps"], row["p50"], row["p99"], row["ratio_to_floor"],
                row["requests"], row["failed"], row["socket_errors"]))
    emit("")
    emit("Failed: answers with an error status. Socket errors: wrk's reads and writes on a "
         "connection that the contender closed after an answer that did not say so "
         "(tinyproxy drops the client's Connection: close); wrk reconnects, and the requests "
         "themselves succeeded.")
    emit("")
    counts = results["instructions"]
    emit("### Instructions per request (callgrind, from exec to exit)")
    emit("")
    emit("| program | instructions | of which in main |")
    emit("|---|---:|---:|")
    emit("| wickerferry, small GET | %d | %d |" % (counts["wickerferry"],
                                                 counts["wickerferry in main"]))
    emit("| floor program, small GET | %d | %d |" % (counts["floor"], counts["floor in main"]))
    emit("| wickerferry, 400 reply to a malformed line | %d | |" % counts["wickerferry 400 reply"])
    emit("| wickerferry, 503 reply to a refused connection | %d | |"
         % counts["wickerferry 503 reply"])
    emit("")
    emit("Ratio wickerferry / floor: **%.2f**." % counts["ratio"])
    emit("")
    emit("### Bytes per second (MiB/s), %d MiB relayed and tunnelled down, %d MiB up" % (
        results["big_bytes"] >> 20, results["up_bytes"] >> 20))
    emit("")
    emit("Ratios are rates: above 1 means faster than the other contender.")
    emit("")
    emit("| transfer | contender | MiB/s | to direct | to floor | to tinyproxy | to squid "
         "| failed tries |")
    emit("|---|---|---:|---:|---:|---:|---:|---:|")
    for kind, entry in results["transfers"].items():
        for name, row in entry.items():
            cells = [("%.2f" % row["ratio_to_" + other]) if "ratio_to_" + other in row else ""
                     for other in ("direct", "floor", "tinyproxy", "squid")]
            emit("| %s | %s | %s | %s | %d |" % (kind, name, mib(row["bytes_per_second"]),
                                                 " | ".join(cells), row["failures"]))
    emit("")
    memory = results["memory"]
    emit("### Peak memory during the relayed download (VmHWM, KiB)")
    emit("")
    emit("| process | peak RSS |")
    emit("|---|---:|")
    emit("| wickerferry (one process per request) | %d |" % memory["wickerferry"])
    emit("| floor program (one process per request) | %d |" % memory["floor"])
    emit("| tinyproxy (one process, a thread per connection) | %d |" % memory["tinyproxy"])
    emit("| squid (one process for all connections) | %d |" % memory["squid"])
    emit("")
    emit("Ratio wickerferry / floor: **%.2f**." % memory["ratio"])
    emit("")
    process = results["process"]
    emit("### One request run by hand (hyperfine, request from a file, answer to /dev/null)")
    emit("")
    emit("wickerferry %.3f ms, floor %.3f ms, ratio **%.2f**." % (
        process["wickerferry"] * 1000, process["floor"] * 1000, process["ratio"]))
    emit("")
    with open(os.path.join(out_dir, "results.md"), "w") as out:
        out.write("\n".join(lines))
    with open(os.path.join(out_dir, "results.json"), "w") as out:
        json.dump(results, out, indent=1)


def write_plot(results, out_dir):
    if shutil.which("gnuplot") is None:
        log("gnuplot is not installed: no plot")
        return
    data = os.path.join(out_dir, "plot-requests.dat")
    contenders = ["wickerferry", "floor", "tinyproxy", "squid", "nginx"]
    with open(data, "w") as out:
        out.write("c " + " ".join(contenders) + "\n")
        for concurrency, entry in results["requests"].items():
            out.write(concurrency + " " + " ".join("%.1f" % entry[n]["rps"] for n in contenders)
                      + "\n")
    transfers = os.path.join(out_dir, "plot-transfers.dat")
    movers = ["direct", "wickerferry", "floor", "tinyproxy", "squid"]
    with open(transfers, "w") as out:
        out.write("kind " + " ".join(movers) + "\n")
        for kind, entry in results["transfers"].items():
            out.write('"%s" ' % kind + " ".join(mib(entry[n]["bytes_per_second"]) for n in movers)
                      + "\n")
    script = """set terminal pngcairo size 1200,500 font ",10"
set output "%(out)s/results.png"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
set title "Requests per second, 1 KiB response, one connection each (log scale)"
set xlabel "concurrency"
set logscale y
set yrange [10:*]
plot for [i=2:6] "%(requests)s" using i:xtic(1) title columnheader(i) linecolor i-1
set title "Bytes per second (MiB/s)"
set xlabel ""
unset logscale y
set yrange [0:*]
# a direct transfer has the colour of nginx answering directly
plot for [i=2:6] "%(transfers)s" using i:xtic(1) title columnheader(i) \\
    linecolor (i == 2 ? 5 : i - 2)
unset multiplot
""" % {"out": out_dir, "requests": data, "transfers": transfers}
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        log("gnuplot failed: " + done.stderr)
    for path in (data, transfers):
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program")
    parser.add_argument("--floor")
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--command", default="bench/run")
    parser.add_argument("--sink", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--drain", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sink is not None:
        run_sink(args.sink)
        return
    if args.drain is not None:
        run_drain(args.drain)
        return
    if args.quick:
        args.rounds, args.seconds, args.big_mib, args.up_mib = 3, 1, 64, 32
        args.process_runs = 30
    else:
        args.rounds, args.seconds, args.big_mib, args.up_mib = 5, 5, 1024, 256
        args.process_runs = 200
    args.concurrency = [1, 16, 64]
    os.makedirs(args.out, exist_ok=True)
    results = measure(args)
    write_report(results, args.out, args.command)
    write_plot(results, args.out)
    log("wrote %s/results.md and %s/results.png" % (args.out, args.out))


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        main()
