"""Bounded reads: every read of the tests ends by a deadline, and says what
it got when it fails."""

import select
import time


def read_for(sock, record, seconds, until=None):
    """Reads into `record` for up to `seconds`, until the peer closes or
    `until(record)` holds. Returns True when the peer closed (or reset)."""
    deadline = time.monotonic() + seconds
    while until is None or not until(record):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        if not select.select([sock], [], [], left)[0]:
            continue
        try:
            chunk = sock.recv(1 << 16)
        except OSError:
            return True
        if not chunk:
            return True
        record += chunk
    return False


# Ends the bytes read_until_closed returns when asked to note a reset.
RESET = b"\0<reset>"


def read_until_closed(sock, timeout=10.0, mark_reset=False):
    """Everything `sock` receives until the peer closes; fails after
    `timeout` seconds with what had come by then. A reset fails too, or with
    `mark_reset` ends the bytes returned in RESET."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("connection still open after %.1f s; got %r"
                                 % (timeout, bytes(data[:300])))
        if not select.select([sock], [], [], left)[0]:
            continue
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            if mark_reset:
                return bytes(data) + RESET
            raise AssertionError("connection reset after %r" % bytes(data[:300])) from None
        if not chunk:
            return bytes(data)
        data += chunk


def recv_exact(sock, count, timeout=10.0):
    """Exactly `count` bytes, or a failure naming what came instead."""
    data = bytearray()
    closed = read_for(sock, data, timeout, lambda got: len(got) >= count)
    if len(data) < count:
        how = "closed" if closed else "nothing more within %.1f s" % timeout
        raise AssertionError("%s after %d of %d bytes: %r"
                             % (how, len(data), count, bytes(data[:100])))
    if len(data) > count:
        raise AssertionError("%d bytes where %d were due: %r" % (len(data), count, bytes(data[:100])))
    return bytes(data)


def recv_until(connection, marker, record, timeout=10.0, limit=1 << 24):
    """Reads into `record` until it holds `marker`, `limit` bytes have come,
    the peer closes or `timeout` passes. True when the marker came."""
    read_for(connection, record, timeout, lambda got: marker in got or len(got) >= limit)
    return marker in record


def quiet_for(sock, seconds):
    """True when nothing arrives on `sock` (not even its end) for `seconds`."""
    return not select.select([sock], [], [], seconds)[0]
