"""The far end of the upload: reads "UPLOAD N\\n" and N bytes per connection,
then answers "done\\n". Runs until it is stopped.

    python3 bench/sink.py PORT
"""

import contextlib
import socket
import sys

CHUNK = 1 << 20


def serve(connection, view):
    head = b""
    while b"\n" not in head:
        piece = connection.recv(4096)
        if not piece:
            return
        head += piece
    line, _, extra = head.partition(b"\n")
    if not line.startswith(b"UPLOAD "):
        return
    left = int(line.split()[1]) - len(extra)
    while left > 0:
        count = connection.recv_into(view[:min(left, CHUNK)])
        if count == 0:
            return
        left -= count
    if left == 0:
        with contextlib.suppress(OSError):
            connection.sendall(b"done\n")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/sink.py PORT")
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(64)
    view = memoryview(bytearray(CHUNK))
    while True:
        connection, _ = listener.accept()
        with connection, contextlib.suppress(OSError, ValueError):
            serve(connection, view)


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        main()
