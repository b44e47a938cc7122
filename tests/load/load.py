#!/usr/bin/env python3
"""Load test: many concurrent clients through wickerferry, as deployed.

The program runs under systemd-socket-activate (one process per connection,
as the README runs it) on 127.0.0.1. Client processes keep --clients
requests in flight for --seconds: GET of small and large bodies (with a
Content-Length, chunked, or delimited by the origin's close), POST with an
echoed body, HEAD, and CONNECT to an echo origin. Every response is checked
byte for byte against what the origin sent (SHA-256 of the expected bytes),
and the run fails on any failure at all. Afterwards no wickerferry process
may be left, the origin must hold no open connection, and neither the
activator nor the origin may hold more descriptors than before. It reports requests
per second and the peak memory (VmHWM) of one wickerferry process.

    python3 tests/load/load.py --program build/wickerferry [--clients 500] [--seconds 20]

Every loop is bounded in time; nothing leaves the loopback interface.
"""

import argparse
import asyncio
import contextlib
import hashlib
import multiprocessing
import os
import random
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import harness  # noqa: E402  (the socket activator, the syslog stand-in, process helpers)

BLOB = random.Random(20261218).randbytes(1 << 20)  # what every body is cut from
REQUEST_TIMEOUT = 60.0
TUNNEL_REPLY = harness.ESTABLISHED
MIX = [("get-small", 40), ("get-large", 12), ("post", 18), ("head", 12), ("connect", 18)]
FRAMINGS = ("length", "chunked", "close")


# ---------------------------------------------------------------- origins

class OriginStats:
    def __init__(self):
        self.open = 0
        self.http = 0
        self.echo = 0
        self.bad = []


def chunked(body, rng):
    """`body` in chunks of varied sizes, then the last chunk and a trailer."""
    out = bytearray()
    at = 0
    while at < len(body):
        size = min(len(body) - at, rng.choice((1, 7, 100, 4096, 20000, 65536)))
        out += b"%x\r\n" % size + body[at:at + size] + b"\r\n"
        at += size
    return bytes(out + b"0\r\nX-Trailer: done\r\n\r\n")


async def serve_http(reader, writer, stats):
    stats.open += 1
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        method, target, _ = lines[0].split(b" ", 2)
        headers = {}
        for line in lines[1:]:
            if b":" in line:
                name, value = line.split(b":", 1)
                headers[name.strip().lower()] = value.strip()
        if not target.startswith(b"/"):
            stats.bad.append("request line not rewritten: %r" % lines[0][:100])
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        parts = target.decode().split("/")
        stats.http += 1
        if method == b"POST":
            body = await reader.readexactly(int(headers[b"content-length"]))
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return
        offset, length, framing = int(parts[2]), int(parts[3]), parts[4]
        body = BLOB[offset:offset + length]
        rng = random.Random(offset * 31 + length)
        if framing == "length":
            response = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % length
        elif framing == "chunked":
            response = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            body = chunked(body, rng)
        else:
            response = b"HTTP/1.1 200 OK\r\n\r\n"
        writer.write(response)
        if method != b"HEAD":
            # In several writes, so that the proxy sees the body in pieces.
            for at in range(0, len(body), 131072):
                writer.write(body[at:at + 131072])
                await writer.drain()
    except (OSError, asyncio.IncompleteReadError, ValueError, IndexError, KeyError) as error:
        stats.bad.append("origin: %r" % error)
    finally:
        with contextlib.suppress(OSError):
            await writer.drain()
        writer.close()
        with contextlib.suppress(OSError):
            await writer.wait_closed()
        stats.open -= 1


async def serve_echo(reader, writer, stats):
    stats.open += 1
    stats.echo += 1
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except OSError as error:
        stats.bad.append("echo: %r" % error)
    finally:
        writer.close()
        with contextlib.suppress(OSError):
            await writer.wait_closed()
        stats.open -= 1


def run_origins(connection):
    """The origin process: an HTTP origin and an echo origin, queried over a pipe."""

    async def main():
        stats = OriginStats()
        http = await asyncio.start_server(lambda r, w: serve_http(r, w, stats), "127.0.0.1", 0,
                                          backlog=4096)
        echo = await asyncio.start_server(lambda r, w: serve_echo(r, w, stats), "127.0.0.1", 0,
                                          backlog=4096)
        connection.send((http.sockets[0].getsockname()[1], echo.sockets[0].getsockname()[1]))
        loop = asyncio.get_running_loop()
        while True:
            command = await loop.run_in_executor(None, connection.recv)
            if command == "stats":
                connection.send((stats.open, stats.http, stats.echo, stats.bad[:10]))
            else:
                http.close()
                echo.close()
                return

    asyncio.run(main())


# ---------------------------------------------------------------- clients

async def read_all(reader):
    data = bytearray()
    while True:
        chunk = await reader.read(1 << 16)
        if not chunk:
            return bytes(data)
        data += chunk


def dechunk(raw):
    """Decodes a chunked body strictly; returns (body, trailer bytes)."""
    body = bytearray()
    at = 0
    while True:
        end = raw.index(b"\r\n", at)
        size = int(raw[at:end], 16)
        at = end + 2
        if size == 0:
            if not raw.endswith(b"\r\n\r\n", at - 2) and raw[at:] != b"\r\n":
                raise ValueError("bad trailer")
            return bytes(body), raw[at:]
        body += raw[at:at + size]
        if raw[at + size:at + size + 2] != b"\r\n":
            raise ValueError("chunk not followed by CRLF")
        at += size + 2


def split_response(raw):
    head, separator, body = raw.partition(b"\r\n\r\n")
    if not separator:
        raise ValueError("no end of headers in %r" % raw[:200])
    lines = head.split(b"\r\n")
    added = harness.ADDED.split(b"\r\n")[:-1]  # the Via line, then Connection: close
    if lines[-len(added):] != added:
        raise ValueError("Via and Connection: close not added last: %r" % head[-200:])
    return lines[0], lines[1:-1], body


async def one_http(kind, rng, proxy_port, origin_port):
    if kind == "post":
        length = rng.randrange(1, 65536)
        offset = rng.randrange(0, len(BLOB) - length)
        payload = BLOB[offset:offset + length]
        request = (b"POST http://127.0.0.1:%d/echo HTTP/1.1\r\nHost: origin\r\n"
                   b"Content-Length: %d\r\n\r\n" % (origin_port, length)) + payload
        expected, framing, method = payload, "length", "POST"
    else:
        large = kind == "get-large"
        length = rng.randrange(128 << 10, 1 << 20) if large else rng.randrange(0, 4096)
        offset = rng.randrange(0, len(BLOB) - length)
        framing = "length" if kind == "head" else rng.choice(FRAMINGS)
        method = "HEAD" if kind == "head" else "GET"
        request = (b"%s http://127.0.0.1:%d/blob/%d/%d/%s HTTP/1.1\r\nHost: origin\r\n"
                   b"User-Agent: load\r\n\r\n"
                   % (method.encode(), origin_port, offset, length, framing.encode()))
        expected = BLOB[offset:offset + length]
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    try:
        writer.write(request)
        await writer.drain()
        raw = await read_all(reader)
    finally:
        writer.close()
    status, headers, body = split_response(raw)
    if status != b"HTTP/1.1 200 OK":
        raise ValueError("status %r" % status)
    if method == "HEAD":
        if body or b"Content-Length: %d" % length not in headers:
            raise ValueError("HEAD: %d body bytes, headers %r" % (len(body), headers))
        return len(raw)
    if framing == "chunked":
        body, trailer = dechunk(body)
        if trailer != b"X-Trailer: done\r\n\r\n":
            raise ValueError("trailer %r" % trailer[:100])
    if hashlib.sha256(body).digest() != hashlib.sha256(expected).digest():
        raise ValueError("%s %s body differs: %d bytes, %d expected"
                         % (method, framing, len(body), len(expected)))
    return len(raw)


async def one_tunnel(rng, proxy_port, echo_port):
    length = rng.randrange(1, 65536)
    offset = rng.randrange(0, len(BLOB) - length)
    payload = BLOB[offset:offset + length]
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    try:
        writer.write(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % echo_port)
        await writer.drain()
        reply = await reader.readexactly(len(TUNNEL_REPLY))
        if reply != TUNNEL_REPLY:
            raise ValueError("tunnel reply %r" % reply)
        receiving = asyncio.ensure_future(read_all(reader))
        writer.write(payload)
        await writer.drain()
        writer.write_eof()  # the echo origin answers the whole payload, then closes
        echoed = await receiving
    finally:
        writer.close()
    if hashlib.sha256(echoed).digest() != hashlib.sha256(payload).digest():
        raise ValueError("tunnel echo differs: %d bytes, %d sent" % (len(echoed), length))
    return len(echoed) + len(reply)


async def client_loop(seed, deadline, ports, totals):
    rng = random.Random(seed)
    kinds = [kind for kind, weight in MIX for _ in range(weight)]
    proxy_port, origin_port, echo_port = ports
    while time.monotonic() < deadline:
        kind = rng.choice(kinds)
        started = time.monotonic()
        try:
            if kind == "connect":
                count = await asyncio.wait_for(one_tunnel(rng, proxy_port, echo_port),
                                               REQUEST_TIMEOUT)
            else:
                count = await asyncio.wait_for(one_http(kind, rng, proxy_port, origin_port),
                                               REQUEST_TIMEOUT)
        except (OSError, ValueError, asyncio.TimeoutError, asyncio.IncompleteReadError) as error:
            totals["failures"] += 1
            if len(totals["errors"]) < 10:
                totals["errors"].append("%s: %r" % (kind, error))
            continue
        totals["requests"] += 1
        totals["bytes"] += count
        totals["by_kind"][kind] = totals["by_kind"].get(kind, 0) + 1
        totals["latency_max"] = max(totals["latency_max"], time.monotonic() - started)


def run_clients(index, clients, seconds, ports, results):
    async def main():
        totals = {"requests": 0, "failures": 0, "bytes": 0, "errors": [], "by_kind": {},
                  "latency_max": 0.0}
        deadline = time.monotonic() + seconds
        await asyncio.gather(*(client_loop(index * 100003 + n, deadline, ports, totals)
                               for n in range(clients)))
        return totals

    results.put(asyncio.run(main()))


# ---------------------------------------------------------------- the proxy

def descriptor_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as listing:
                found += [int(child) for child in listing.read().split()]
    except OSError:
        pass
    return found


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def marked_processes(marker):
    """Processes whose environment holds this run's marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def runs_program(pid, name):
    """True once the process has executed the program (a child of the
    activator holds the activator's memory and descriptors until then)."""
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip() == name[:15]
    except OSError:
        return False


class Sampler(threading.Thread):
    """Watches the activator's children: their peak memory and descriptors."""

    def __init__(self, activator_pid, program):
        super().__init__(daemon=True)
        self.activator_pid = activator_pid
        self.name = os.path.basename(program)
        self.peak_kib = 0
        self.max_descriptors = 0
        self.max_processes = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.05):
            pids = children(self.activator_pid)
            self.max_processes = max(self.max_processes, len(pids))
            for pid in pids[:200]:
                if not runs_program(pid, self.name):
                    continue
                peak = peak_kib(pid)
                descriptors = descriptor_count(pid)
                # Read again after: the process may have ended in between.
                if peak is not None and descriptors is not None and runs_program(pid, self.name):
                    self.peak_kib = max(self.peak_kib, peak)
                    self.max_descriptors = max(self.max_descriptors, descriptors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.environ.get("WICKERFERRY", "build/wickerferry"))
    parser.add_argument("--clients", type=int, default=500, help="requests kept in flight")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--workers", type=int, default=min(8, max(2, (os.cpu_count() or 2) // 2)),
                        help="client processes sharing the clients")
    args = parser.parse_args()

    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        print("no program at %s: build it first" % program)
        return 1

    context = multiprocessing.get_context("fork")
    ours, theirs = context.Pipe()
    origins = context.Process(target=run_origins, args=(theirs,), daemon=True)
    origins.start()
    origin_port, echo_port = ours.recv()
    origin_descriptors = descriptor_count(origins.pid)

    marker = ("WICKERFERRY_LOAD_RUN=%s" % uuid.uuid4().hex).encode()
    syslog = harness.Syslog() if harness.UNSHARE is not None else None
    drain = harness.LogDrain(syslog) if syslog is not None else None
    environment = dict(os.environ)
    name, value = marker.decode().split("=", 1)
    environment[name] = value
    problems = []
    served = None
    try:
        try:
            served = harness.SocketActivated(program, syslog=syslog, env=environment)
        except unittest.SkipTest as reason:
            print("SKIPPED load test: %s" % reason)
            if syslog is not None:
                drain.stop()
                syslog.close()
            return 0
        activator = served.process
        proxy_port = served.port
        # The probe connection started one process; let it finish.
        harness.wait_until(lambda: not children(activator.pid), 10)
        activator_descriptors = descriptor_count(activator.pid)

        sampler = Sampler(activator.pid, program)
        sampler.start()
        results = context.Queue()
        workers = []
        for index in range(args.workers):
            share = args.clients // args.workers + (index < args.clients % args.workers)
            worker = context.Process(target=run_clients, daemon=True,
                                     args=(index, share, args.seconds,
                                           (proxy_port, origin_port, echo_port), results))
            worker.start()
            workers.append(worker)
        started = time.monotonic()
        totals = [results.get(timeout=args.seconds + REQUEST_TIMEOUT + 30) for _ in workers]
        elapsed = time.monotonic() - started
        for worker in workers:
            worker.join(10)
            worker.close()
        results.close()
        results.join_thread()

        if not harness.wait_until(lambda: not children(activator.pid), 30):
            problems.append("%d wickerferry processes still running after the load"
                            % len(children(activator.pid)))
        sampler.stopping.set()
        sampler.join(5)

        def origin_idle():
            ours.send("stats")
            return ours.recv()[0] == 0

        if not harness.wait_until(origin_idle, 10):
            problems.append("the origin still holds open connections")
        if descriptor_count(origins.pid) > origin_descriptors:
            problems.append("the origin holds %s descriptors, %s before the load"
                            % (descriptor_count(origins.pid), origin_descriptors))
        ours.send("stats")
        _, http_served, echo_served, origin_bad = ours.recv()
        problems += origin_bad
        if descriptor_count(activator.pid) > activator_descriptors:
            problems.append("the activator holds %s descriptors, %s before the load"
                            % (descriptor_count(activator.pid), activator_descriptors))
    finally:
        if served is not None:
            served.close()
        ours.send("stop")
        origins.join(10)
        if origins.is_alive():
            origins.kill()
            origins.join()
        origins.close()
        ours.close()
        theirs.close()
        # Whatever happened, no process of this run outlives it.
        left = marked_processes(marker)
        if left:
            problems.append("processes left after the run: %s" % left)
            for pid in left:
                with contextlib.suppress(OSError):
                    os.kill(pid, 9)
    requests = sum(total["requests"] for total in totals)
    failures = sum(total["failures"] for total in totals)
    by_kind = {}
    for total in totals:
        for kind, count in total["by_kind"].items():
            by_kind[kind] = by_kind.get(kind, 0) + count
    if syslog is not None:
        time.sleep(0.5)
        drain.stop()
        syslog.close()
        # The probe connection made one process, which logged nothing.
        if failures == 0 and drain.count != requests:
            problems.append("%d syslog lines for %d requests" % (drain.count, requests))
    # 0, 1 and 2, the origin's socket, the system log's, and in a tunnel a
    # pipe (two descriptors) for each direction.
    if sampler.max_descriptors > 9:
        problems.append("a wickerferry process held %d descriptors" % sampler.max_descriptors)
    if requests == 0:
        problems.append("no request completed")

    print("load: %d clients for %.1f s, %d requests (%s), %d failures"
          % (args.clients, elapsed, requests,
             ", ".join("%s %d" % item for item in sorted(by_kind.items())), failures))
    print("load: %.0f requests per second, %.1f MiB/s to the clients, slowest %.2f s"
          % (requests / elapsed, sum(t["bytes"] for t in totals) / elapsed / (1 << 20),
             max(t["latency_max"] for t in totals)))
    print("load: peak memory of one process %d KiB (VmHWM), at most %d descriptors, "
          "%d processes at once; origin served %d HTTP and %d tunnel connections"
          % (sampler.peak_kib, sampler.max_descriptors, sampler.max_processes, http_served,
             echo_served))
    for total in totals:
        for error in total["errors"]:
            problems.append(error)
    if failures:
        problems.insert(0, "%d requests failed" % failures)
    for problem in problems:
        print("load: FAILED: %s" % problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
