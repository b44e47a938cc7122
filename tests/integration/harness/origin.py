"""The real-origin kit: Python's http.server as an origin on loopback, over
TLS when asked, with one self-signed certificate for the whole run, and
curl through a proxy with one rule for the proxy environment."""

import atexit
import functools
import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest


def require(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed (Debian: %s; scripts/test.sh installs it"
                                    " as root)" % (tool, tool))


@functools.lru_cache(maxsize=None)
def certificate():
    """(certificate, key): one self-signed pair for 127.0.0.1, made once per run."""
    require("openssl")
    directory = tempfile.mkdtemp(prefix="wickerferry-tls-")
    atexit.register(shutil.rmtree, directory, True)
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


class _Handler(http.server.SimpleHTTPRequestHandler):
    """GET and HEAD serve the files; PUT and POST answer with the file at
    their path (empty where there is none) and the SHA-256 of the uploaded
    body in X-Body-Sha256. 100 Continue goes out at once when asked for."""

    protocol_version = "HTTP/1.1"

    def parse_request(self):
        parsed = super().parse_request()
        if parsed:
            lines = [self.requestline] + ["%s: %s" % item for item in self.headers.items()]
            self.server.heads.append(("\r\n".join(lines) + "\r\n\r\n").encode())
        return parsed

    def handle_expect_100(self):
        self.send_response_only(100)
        self.end_headers()
        return True

    def do_PUT(self):
        digest = hashlib.sha256(self.rfile.read(int(self.headers["Content-Length"])))
        path = self.translate_path(self.path)
        answer = b""
        if os.path.isfile(path):
            with open(path, "rb") as source:
                answer = source.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.send_header("X-Body-Sha256", digest.hexdigest())
        self.end_headers()
        self.wfile.write(answer)

    do_POST = do_PUT

    def log_message(self, *args):
        pass


class WebOrigin:
    """http.server on 127.0.0.1 serving `directory` (HTTP/1.1, so it keeps
    its connections open), over TLS with certificate() when `tls`. `heads`
    holds the head of every request it got."""

    def __init__(self, directory, tls=False):
        self.directory = directory
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(_Handler, directory=directory))
        self.server.daemon_threads = True
        self.server.heads = []
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate())
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def heads(self):
        return self.server.heads

    def url(self, path="/"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def put_file(self, name, data):
        with open(os.path.join(self.directory, name), "wb") as out:
            out.write(data)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def curl_environment():
    """The environment without a proxy variable: curl takes its proxy from
    the command line alone and goes through it for every host."""
    return {name: value for name, value in os.environ.items()
            if not name.lower().endswith("_proxy")}


def curl(proxy_url, url, *options, data=None, seconds=60):
    """curl fetching `url` through the proxy at `proxy_url`; the
    CompletedProcess, whatever curl's exit status."""
    require("curl")
    if url.startswith("https:") and "--cacert" not in options:
        options += ("--cacert", certificate()[0])
    command = ["curl", "-q", "--silent", "--show-error", "--max-time", str(seconds),
               "--proxy", proxy_url, *options, url]
    return subprocess.run(command, input=data, capture_output=True, timeout=seconds + 30,
                          env=curl_environment())
