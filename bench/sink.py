"""The far end of the uploads. Per connection it reads either "UPLOAD N\\n"
and N bytes (a tunnel's upload, a protocol of its own), then answers
"done\\n"; or an HTTP POST whose body has a Content-Length (the relayed
upload), then answers 200 with "done\\n" as the body, after a 100 Continue
before the body where the POST asks for one. Runs until it is stopped.

    python3 bench/sink.py PORT
"""

import contextlib
import socket
import sys

CHUNK = 1 << 20
HEAD_LIMIT = 65536
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ndone\n"


def content_length(head):
    """The Content-Length of a request's header block, or None."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return None


def serve(connection, view):
    head = b""
    while b"\n" not in head or (head.startswith(b"POST ") and b"\r\n\r\n" not in head):
        piece = connection.recv(4096)
        if not piece or len(head) > HEAD_LIMIT:
            return
        head += piece
    if head.startswith(b"POST "):
        block, _, extra = head.partition(b"\r\n\r\n")
        size, answer = content_length(block), ANSWER
        if b"\r\nexpect: 100-continue" in block.lower():
            connection.sendall(CONTINUE)
    elif head.startswith(b"UPLOAD "):
        line, _, extra = head.partition(b"\n")
        size, answer = int(line.split()[1]), b"done\n"
    else:
        return
    if size is None:
        return
    left = size - len(extra)
    while left > 0:
        count = connection.recv_into(view[:min(left, CHUNK)])
        if count == 0:
            return
        left -= count
    if left == 0:
        with contextlib.suppress(OSError):
            connection.sendall(answer)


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
