"""Stands in for /dev/log: binds a datagram socket at PATH and reads and drops
every message, so that each request pays for its syslog line as on a real
machine without filling that machine's journal. Runs until it is stopped.

    python3 bench/drain.py PATH
"""

import contextlib
import os
import socket
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/drain.py PATH")
    drain = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    drain.bind(sys.argv[1])
    os.chmod(sys.argv[1], 0o777)
    while True:
        drain.recv(65536)


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        main()
