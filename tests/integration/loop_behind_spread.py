"""Run in a network namespace of its own (unshare --net) by test_bounds:
two tcpserver instances behind the spreading rule's one address, a chain
of CONNECT lines to that address, and a legitimate client beside it.

    loop_behind_spread.py TCPSERVER PROGRAM SPREAD [TCPSERVER OPTIONS...]

Exit status 0 when every chain is refused at its first hop with the 508
and the client is served; 77 when the namespace cannot be set up; else 1
with what went wrong.
"""

import contextlib
import http.server
import os
import socket
import subprocess
import sys
import threading
import time

PORT = 3128
INSTANCES = 2
ATTEMPTS = 6  # connections enough to reach each instance in turn
LOOP = b"HTTP/1.0 508 Loop Detected\r\n"


def fail(message):
    print(message)
    sys.exit(1)


def read_until_closed(sock, seconds):
    sock.settimeout(seconds)
    data = bytearray()
    with contextlib.suppress(OSError):
        while chunk := sock.recv(1 << 16):
            data += chunk
    return bytes(data)


class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def main():
    tcpserver, program, spread, options = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode != 0:
        print("cannot bring up loopback in the namespace")
        sys.exit(77)
    environment = dict(os.environ, WICKERFERRY_ADDRESS="127.0.0.1", WICKERFERRY_PORT=str(PORT),
                       WICKERFERRY_INSTANCES=str(INSTANCES))
    loaded = subprocess.run(["sh", spread, "start", str(INSTANCES)], env=environment,
                            capture_output=True, text=True)
    if loaded.returncode != 0:
        print("nftables refused the spreading rule: %s" % loaded.stderr.strip())
        sys.exit(77)
    servers = [subprocess.Popen([tcpserver, *options, "--", "127.0.0.1", str(PORT + i), program],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for i in range(INSTANCES)]
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 8000), Answer)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    try:
        # Each instance listens before the first request (the rule refuses
        # a connection to an instance's own port, so ss tells, not a probe).
        wanted = {"127.0.0.1:%d" % (PORT + i) for i in range(INSTANCES)}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            listed = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
            if wanted <= {line.split()[3] for line in listed.splitlines() if line.strip()}:
                break
            time.sleep(0.05)
        chain = b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % PORT * 300
        for attempt in range(ATTEMPTS):
            with socket.create_connection(("127.0.0.1", PORT), 10) as client:
                arrived = client.getsockname()
                client.sendall(chain)
                answer = read_until_closed(client, 10)
            if not answer.startswith(LOOP):
                fail("attempt %d from %s: not the 508 reply: %r" % (attempt, arrived, answer[:200]))
        done = subprocess.run(["curl", "-q", "--silent", "--show-error", "--max-time", "20",
                               "--proxy", "http://127.0.0.1:%d" % PORT, "http://127.0.0.1:8000/"],
                              capture_output=True, timeout=40)
        if done.stdout != b"ok":
            fail("the client beside the chain got %r %r" % (done.stdout, done.stderr))
    finally:
        origin.shutdown()
        for server in servers:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
