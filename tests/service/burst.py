#!/usr/bin/env python3
"""A browser page's burst through a deployed wickerferry, every answer checked.

A page with many images opens about 60 connections at once and makes some
600 requests. burst() does that through a proxy address to an origin on
loopback that it runs itself, and checks each answer byte for byte: for a
relayed GET the status and the whole body; for a CONNECT tunnel (the
`connect` variant) the origin's status line, headers and body exactly as
the origin wrote them. It returns what went wrong, each with its reason,
sorted into refusals (the connection was refused, reset or closed before
any answer: a super-server's limit) and failures (anything else: a wrong
byte, an error reply, a timeout).

By hand, against a running deployment:

    python3 tests/service/burst.py --proxy 127.0.0.1:3128 [--connect]

Nothing leaves the loopback interface; every request has a time limit.
"""

import argparse
import concurrent.futures
import contextlib
import http.client
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
import harness  # noqa: E402

COUNT = 600
CONCURRENCY = 60
REQUEST_TIMEOUT = 30.0
BLOB = random.Random(20261218).randbytes(1 << 18)  # what every body is cut from
# From an empty body to one larger than the program's buffers.
SIZES = (0, 1, 1023, 1024, 4096, 16385, 100000)
REFUSALS = (ConnectionRefusedError, ConnectionResetError, BrokenPipeError,
            http.client.RemoteDisconnected)


def body_of(index):
    size = SIZES[index % len(SIZES)]
    offset = (index * 7919) % (len(BLOB) - size)
    return BLOB[offset:offset + size]


def head_of(index):
    """The origin's status line and headers for request `index`, as http.client sees them."""
    return [("Content-Length", str(len(body_of(index)))), ("X-Burst", str(index)),
            ("Connection", "close")]


class BurstOrigin:
    """An origin on 127.0.0.1 that answers GET /burst/N with body_of(N).

    It records what it found wrong in the requests it got (`errors`), for
    instance a target the proxy did not rewrite to its path.
    """

    def __init__(self):
        self.errors = []
        self.lock = threading.Lock()
        self.listener = harness.Listener(self._serve, backlog=256)
        self.port = self.listener.port

    def _serve(self, connection, record):
        if not harness.recv_until(connection, b"\r\n\r\n", record, timeout=REQUEST_TIMEOUT):
            return
        line = bytes(record).split(b"\r\n", 1)[0]
        parts = line.split(b" ")
        try:
            if len(parts) != 3 or parts[0] != b"GET" or not parts[1].startswith(b"/burst/"):
                raise ValueError
            index = int(parts[1][len(b"/burst/"):])
        except ValueError:
            with self.lock:
                self.errors.append("origin got %r" % line[:200])
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")
            return
        head = "".join("%s: %s\r\n" % field for field in head_of(index))
        connection.sendall(b"HTTP/1.1 200 OK\r\n" + head.encode() + b"\r\n" + body_of(index))

    def url(self, index):
        return "http://127.0.0.1:%d/burst/%d" % (self.port, index)

    def close(self):
        self.listener.close()


class Outcome:
    """What a burst found: (index, reason) pairs, and how long it took."""

    def __init__(self):
        self.answered = 0
        self.failures = []
        self.refusals = []
        self.seconds = 0.0

    def __bool__(self):
        return not self.failures and not self.refusals

    def summary(self, limit=10):
        lines = ["%d answered, %d failed, %d refused in %.1f s"
                 % (self.answered, len(self.failures), len(self.refusals), self.seconds)]
        for kind, items in (("failed", self.failures), ("refused", self.refusals)):
            for index, reason in sorted(items)[:limit]:
                lines.append("  request %d %s: %s" % (index, kind, reason))
            if len(items) > limit:
                lines.append("  ... and %d more %s" % (len(items) - limit, kind))
        return "\n".join(lines)


def fetch(proxy, origin, index, connect):
    """One request through `proxy`; returns None or the reason it went wrong."""
    host, port = proxy
    connection = http.client.HTTPConnection(host, port, timeout=REQUEST_TIMEOUT)
    try:
        if connect:
            connection.set_tunnel("127.0.0.1", origin.port)
            connection.request("GET", "/burst/%d" % index)
        else:
            connection.request("GET", origin.url(index))
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    if response.status != 200:
        return "status %d %s" % (response.status, response.reason)
    if connect and response.getheaders() != head_of(index):
        return "headers %r" % response.getheaders()
    if not connect and response.getheader("Content-Length") != str(len(body_of(index))):
        return "Content-Length %r" % response.getheader("Content-Length")
    if body != body_of(index):
        return "body of %d bytes differs from the origin's %d" % (len(body), len(body_of(index)))
    return None


def classify(outcome, index, future):
    try:
        reason = future.result()
    except REFUSALS as error:
        outcome.refusals.append((index, repr(error)))
        return
    except OSError as error:
        # http.client reports a refused CONNECT as OSError("Tunnel connection failed: ...").
        outcome.failures.append((index, repr(error)))
        return
    except http.client.HTTPException as error:
        outcome.failures.append((index, repr(error)))
        return
    if reason is None:
        outcome.answered += 1
    else:
        outcome.failures.append((index, reason))


def burst(proxy, count=COUNT, concurrency=CONCURRENCY, connect=False, origin=None):
    """Makes `count` requests through `proxy` ((host, port)), `concurrency` at a time.

    Each is a GET of an absolute URL, or with `connect` a GET inside a
    CONNECT tunnel, to `origin` (a BurstOrigin; one is started and stopped
    here when none is given). Returns an Outcome; what the origin found
    wrong in the requests it got counts as failures.
    """
    own_origin = origin is None
    origin = origin or BurstOrigin()
    outcome = Outcome()
    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=concurrency) as pool:
            futures = {pool.submit(fetch, proxy, origin, index, connect): index
                       for index in range(count)}
            for future in concurrent.futures.as_completed(futures):
                classify(outcome, futures[future], future)
    finally:
        outcome.seconds = time.monotonic() - started
        if own_origin:
            origin.close()
    outcome.failures += [(-1, error) for error in origin.errors]
    return outcome


def parse_address(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--proxy", default="127.0.0.1:3128", help="HOST:PORT of the deployment")
    parser.add_argument("--count", type=int, default=COUNT)
    parser.add_argument("--concurrency", type=int, default=CONCURRENCY)
    parser.add_argument("--connect", action="store_true", help="GET inside CONNECT tunnels")
    options = parser.parse_args()
    proxy = parse_address(options.proxy)
    with contextlib.closing(socket.socket()) as probe:
        probe.settimeout(5)
        if probe.connect_ex(proxy) != 0:
            sys.exit("nothing listens on %s" % options.proxy)
    outcome = burst(proxy, options.count, options.concurrency, options.connect)
    print("%d %s requests through %s: %s"
          % (options.count, "CONNECT" if options.connect else "GET", options.proxy,
             outcome.summary()))
    sys.exit(0 if outcome else 1)


if __name__ == "__main__":
    main()
