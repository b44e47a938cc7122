"""One measurement each: a wrk run, a download or upload of a large body (an
upload tunnelled, or relayed as a POST), the instruction count of one
process under callgrind, the wall time of one request run by hand, and the
spawn rate (the load test's readers of /proc give the memory of a running
process). The rounds and the order of the contenders are bench/measure.py's.
"""

import contextlib
import json
import os
import re
import socket
import subprocess
import time

CHUNK = 1 << 20


# ---------------------------------------------------------------- transfers


def read_head(connection, pending=b"", code=200):
    """Reads a header block that must say `code`; returns the bytes after it."""
    while b"\r\n\r\n" not in pending:
        piece = connection.recv(65536)
        if not piece:
            raise RuntimeError("connection closed inside a header block: %r" % pending[:200])
        pending += piece
    head, _, rest = pending.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0]
    if b" %d " % code not in status + b" ":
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


def open_request(proxy_port, port, path):
    """A connection for a request for `path` on 127.0.0.1:`port`, and the
    request's target: straight there when proxy_port is None, else through
    the proxy by absolute URL."""
    if proxy_port is None:
        return socket.create_connection(("127.0.0.1", port)), path
    return (socket.create_connection(("127.0.0.1", proxy_port)),
            "http://127.0.0.1:%d%s" % (port, path))


def download(proxy_port, origin_port, size, tunnel, sample=None):
    """Seconds to fetch `size` body bytes; through a proxy unless proxy_port is None.

    `sample()`, when given, is called once halfway and once near the end."""
    started = time.monotonic()
    if tunnel and proxy_port is not None:
        connection, target = open_tunnel(proxy_port, origin_port), "/big"
    else:
        connection, target = open_request(proxy_port, origin_port, "/big")
    with connection:
        connection.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                            % (target, origin_port)).encode())
        left = size - len(read_head(connection))
        view = memoryview(bytearray(CHUNK))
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
    """Seconds to send `size` bytes to the sink (bench/sink.py) and hear it confirm."""
    started = time.monotonic()
    if proxy_port is None:
        connection = socket.create_connection(("127.0.0.1", sink_port))
    else:
        connection = open_tunnel(proxy_port, sink_port)
    with connection:
        connection.sendall(b"UPLOAD %d\n" % size)
        send_zeros(connection, size)
        answer = b""
        while not answer.endswith(b"\n"):
            piece = connection.recv(64)
            if not piece:
                break
            answer += piece
        if answer != b"done\n":
            raise RuntimeError("the sink did not confirm the upload: %r" % answer)
    return time.monotonic() - started


def send_zeros(connection, size):
    block = bytes(CHUNK)
    left = size
    while left > 0:
        piece = block if left >= CHUNK else block[:left]
        connection.sendall(piece)
        left -= len(piece)


def post(proxy_port, sink_port, size, expect=False):
    """Seconds to POST a body of `size` bytes (Content-Length) to the sink and
    read its 200; by absolute URL through a proxy unless proxy_port is None.
    With `expect` the body waits for the 100 Continue that the POST asks
    for, as curl sends a body of over 1 MiB."""
    started = time.monotonic()
    connection, target = open_request(proxy_port, sink_port, "/upload")
    with connection:
        connection.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
                            "%sConnection: close\r\n\r\n"
                            % (target, sink_port, size,
                               "Expect: 100-continue\r\n" if expect else "")).encode())
        if expect:
            read_continue(connection)
        send_zeros(connection, size)
        read_head(connection)
    return time.monotonic() - started


def read_continue(connection):
    """Reads the interim head that lets the body go: a 100 and nothing behind it."""
    connection.settimeout(5)
    if read_head(connection, code=100):
        raise RuntimeError("bytes behind the 100 Continue")
    connection.settimeout(None)


# ---------------------------------------------------------------- request rate


WRK_LATENCY = re.compile(r"^\s*(50|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)
MILLISECONDS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def wrk_script(directory, name, origin_port, absolute):
    """A wrk script that asks for /small, by absolute URL when through a proxy."""
    path = os.path.join(directory, "wrk-%s.lua" % name)
    target = ("http://127.0.0.1:%d/small" % origin_port) if absolute else "/small"
    with open(path, "w") as out:
        out.write('wrk.path = "%s"\nwrk.headers["Host"] = "127.0.0.1:%d"\n'
                  'wrk.headers["Connection"] = "close"\n' % (target, origin_port))
    return path


def parse_wrk(text):
    """Requests/s, p50 and p99 in ms, and the counts wrk reports, from its output."""
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if rate is None:
        return None
    latency = {int(p): float(v) * MILLISECONDS[u] for p, v, u in WRK_LATENCY.findall(text)}
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                        text)
    requests = re.search(r"(\d+) requests in", text)
    return {"rps": float(rate.group(1)), "p50": latency.get(50), "p99": latency.get(99),
            "failed": int(failed.group(1)) if failed else 0,
            "socket_errors": sum(int(g) for g in sockets.groups()) if sockets else 0,
            "requests": int(requests.group(1)) if requests else 0}


def run_wrk(port, script, concurrency, seconds, prefix=()):
    """wrk's figures for `concurrency` connections at once for `seconds`; `prefix`
    runs it elsewhere (in another network namespace)."""
    threads = min(concurrency, 4)
    command = ["wrk", "-t%d" % threads, "-c%d" % concurrency, "-d%gs" % seconds, "--latency",
               "--timeout", "10s", "-s", script, "http://127.0.0.1:%d/" % port]
    done = subprocess.run(list(prefix) + command, capture_output=True, text=True,
                          timeout=seconds + 60)
    found = parse_wrk(done.stdout)
    if done.returncode != 0 or found is None:
        raise RuntimeError("wrk failed: %s %s" % (done.stdout, done.stderr))
    return found


# ---------------------------------------------------------------- one process


# What a super-server hands its children: the C library's start-up work grows
# with the environment, so a count taken in a shell's would not be the count
# of a real request.
SUPER_SERVER_ENVIRONMENT = {name: os.environ[name] for name in ("PATH", "HOME", "TERM")
                            if name in os.environ}


def callgrind_total(profile_path):
    """The instruction count on the summary (or totals) line of a callgrind profile."""
    with open(profile_path) as profile:
        for line in profile:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    return None


def callgrind(program, directory, request, tag, toggle):
    """Instructions of one process of `program` serving `request`, and its answer."""
    out = os.path.join(directory, "callgrind.%s" % tag)
    errors = out + ".log"
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if toggle:
        command.append("--toggle-collect=" + toggle)
    ours, theirs = socket.socketpair()
    with ours, theirs, open(errors, "wb") as error_output:
        process = subprocess.Popen(command + [program], stdin=theirs, stdout=theirs,
                                   stderr=error_output, env=SUPER_SERVER_ENVIRONMENT)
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
    total = callgrind_total(out) if os.path.exists(out) else None
    if total is None:
        with open(errors, "rb") as said:
            tail = said.read().decode(errors="replace")[-1500:]
        raise RuntimeError("callgrind gave no instruction count for %s (status %d): %s"
                           % (program, process.returncode, tail))
    return total, answer


def hyperfine_medians(commands, runs, export):
    """The median wall time in seconds of each shell command, run `runs` times."""
    subprocess.run(["hyperfine", "--style", "none", "--warmup", "10", "--runs", str(runs),
                    "--export-json", export] + commands,
                   check=True, capture_output=True, timeout=600)
    with open(export) as data:
        return [entry["median"] for entry in json.load(data)["results"]]


SPAWN_LINE = re.compile(r"(\d+) spawns/s, .* ([\d.]+) us CPU and ([\d.]+) page faults per spawn, "
                        r"(\d+) failed")


def spawn_rate(spawner, program, request, loops, seconds):
    """Spawns per second of `program`, each serving the request in the file `request`
    with its answer to /dev/null, in `loops` parallel loops (bench/spawn_rate.c)."""
    command = [spawner, "-j", str(loops), "-t", "%g" % seconds, "-i", request, program]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60,
                          env=SUPER_SERVER_ENVIRONMENT)
    match = SPAWN_LINE.search(done.stdout)
    if done.returncode != 0 or match is None:
        raise RuntimeError("%s failed (status %d): %s %s" % (" ".join(command), done.returncode,
                                                             done.stdout, done.stderr[-1000:]))
    return {"rate": float(match.group(1)), "cpu_us": float(match.group(2)),
            "faults": float(match.group(3))}
