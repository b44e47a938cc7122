"""The program as an HTTP/1.1 intermediary, judged by parsers nobody here
wrote: Node's built-in HTTP parser on either side of it (each crafted message
must reach Node as exactly the one message the program framed, or be refused
before Node sees a byte), and real clients against nginx."""

import base64
import contextlib
import hashlib
import http.client
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Expect, Hold, Send, ShutWrite

HERE = os.path.dirname(os.path.abspath(__file__))
HOP_BY_HOP = {"keep-alive", "proxy-connection", "x-hop"}


def require_node():
    if shutil.which("node") is None:
        raise unittest.SkipTest("node is not installed (Debian: nodejs)")


class NodeOrigin:
    """node/origin.js: one JSON record for each connection, once it closes."""

    def __init__(self):
        require_node()
        self.process = subprocess.Popen(["node", os.path.join(HERE, "node", "origin.js")],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.records = queue.Queue()
        self.port = json.loads(self.process.stdout.readline())["port"]
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.records.put(json.loads(line))

    def url(self, path=b"/"):
        return b"http://127.0.0.1:%d%s" % (self.port, path)

    def next_connection(self, seconds=10):
        return self.records.get(timeout=seconds)

    def close(self):
        harness.stop_process(self.process)


def node_client(proxy, url):
    """node/client.js asking `proxy` for `url`: what Node parsed."""
    done = subprocess.run(["node", os.path.join(HERE, "node", "client.js"), "127.0.0.1",
                           str(proxy.port), url], capture_output=True, timeout=30)
    return json.loads(done.stdout)


def header_names(raw_headers):
    return [name.lower() for name in raw_headers[::2]]


HOST = b"Host: h\r\n"
CHUNKED = b"Transfer-Encoding: chunked\r\n"
BODY = b"3\r\nabc\r\n0\r\n\r\n"


class NodeBehindTheProxy(harness.PeerTest, harness.ReplyCheck):
    """Crafted requests through the program to a Node origin. Every accepted
    one reaches Node as exactly one request whose body is the one the program
    framed; every refused one gets the reply, and Node not a byte."""

    CASES = [
        # name, what follows the request line, the body Node must see (or the reply)
        ("length and chunked", HOST + b"Content-Length: 4\r\n" + CHUNKED + b"\r\n" + BODY, b"abc"),
        ("chunked and length", HOST + CHUNKED + b"Content-Length: 4\r\n\r\n" + BODY, b"abc"),
        ("chunked, identity", HOST + b"Transfer-Encoding: chunked, identity\r\n\r\n" + BODY,
         harness.BAD_HEADER),
        ("blanks around chunked", HOST + b"Transfer-Encoding:  chunked \r\n\r\n" + BODY, b"abc"),
        ("CHUNKED", HOST + b"Transfer-Encoding: CHUNKED\r\n\r\n" + BODY, b"abc"),
        ("xchunked", HOST + b"Transfer-Encoding: xchunked\r\n\r\n" + BODY, harness.BAD_HEADER),
        ("codings on two lines", HOST + b"Transfer-Encoding: gzip\r\n" + CHUNKED + b"\r\n" + BODY,
         b"abc"),
        ("chunked, then another coding line",
         HOST + CHUNKED + b"Transfer-Encoding: gzip\r\n\r\n" + BODY, harness.BAD_HEADER),
        ("two different lengths", HOST + b"Content-Length: 4\r\nContent-Length: 10\r\n\r\nabcd",
         harness.BAD_HEADER),
        ("the same length twice", HOST + b"Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd",
         b"abcd"),
        ("a list of one length", HOST + b"Content-Length: 4, 4\r\n\r\nabcd", b"abcd"),
        ("a signed length", HOST + b"Content-Length: +4\r\n\r\nabcd", harness.BAD_HEADER),
        ("a length with letters", HOST + b"Content-Length: 4x\r\n\r\nabcd", harness.BAD_HEADER),
        ("chunk size in capitals with zeros", HOST + CHUNKED + b"\r\n00A\r\n0123456789\r\n0\r\n\r\n",
         b"0123456789"),
        ("chunk extensions", HOST + CHUNKED + b"\r\n3;a=b;c=\"d\"\r\nabc\r\n0;x\r\n\r\n", b"abc"),
        ("trailer fields", HOST + CHUNKED + b"\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", b"abc"),
        ("a bad chunk size", HOST + CHUNKED + b"\r\nzz\r\nabc\r\n0\r\n\r\n", harness.BAD_HEADER),
        ("a chunk size beyond 63 bits", HOST + CHUNKED + b"\r\n8000000000000000\r\n",
         harness.BAD_HEADER),
        ("chunk data longer than its size", HOST + CHUNKED + b"\r\n3\r\nabcd\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("a blank before an extension", HOST + CHUNKED + b"\r\n3 ;x\r\nabc\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("bare LF in the framing", HOST + CHUNKED + b"\r\n3\nabc\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("bare LF line ends", b"Host: h\nContent-Length: 3\n\nabc", b"abc"),
        ("bare CR in a value", HOST + b"X-A: 1\rX-B: 2\r\nContent-Length: 0\r\n\r\n", b""),
        ("a control byte in a value", HOST + b"X-A: 1\x01\r\n\r\n", harness.BAD_HEADER),
        ("obs-fold", HOST + b"X-A: 1\r\n X-B: 2\r\nContent-Length: 0\r\n\r\n", b""),
        ("NUL", HOST + b"X-A: 1\0\r\n\r\n", harness.BAD_HEADER),
        ("space before the colon", HOST + b"Content-Length : 3\r\n\r\nabc", harness.BAD_HEADER),
        ("no colon", HOST + b"Content-Length 3\r\n\r\nabc", harness.BAD_HEADER),
        ("hop-by-hop fields", HOST + b"Connection: keep-alive, X-Hop\r\nKeep-Alive: 1\r\n"
         b"Proxy-Connection: keep-alive\r\nX-Hop: 1\r\nContent-Length: 1\r\n\r\nz", b"z"),
        ("a request hidden behind chunked",
         HOST + b"Content-Length: 30\r\n" + CHUNKED + b"\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n",
         b""),
        ("a request hidden behind a length",
         HOST + b"Content-Length: 0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: h\r\n\r\n", b""),
    ]

    BODY_BREAKS = {"a bad chunk size", "a chunk size beyond 63 bits",
                   "chunk data longer than its size", "a blank before an extension",
                   "bare LF in the framing"}

    @classmethod
    def setUpClass(cls):
        cls.node = NodeOrigin()
        cls.addClassCleanup(cls.node.close)

    def exchange(self, request, one_byte_writes):
        if not one_byte_writes:
            return harness.exchange(request)
        running = self.running()
        for at in range(len(request)):
            running.send(request[at:at + 1])
        output = running.read_until_closed()
        with contextlib.suppress(OSError):
            running.shut_write()
        return harness.Result(output, running.wait(), None, b"", 0)

    def test_each_request(self):
        for one_byte_writes in (False, True):
            for name, rest, outcome in self.CASES:
                with self.subTest(name, one_byte_writes=one_byte_writes):
                    url = self.node.url(b"/x")
                    line = b"POST " + url + b" HTTP/1.1\r\n"
                    result = self.exchange(line + rest, one_byte_writes)
                    if not isinstance(outcome, bytes) and name not in self.BODY_BREAKS:
                        # A refused head is refused before Node is connected.
                        self.assert_reply(result, outcome, url)
                        continue
                    seen = self.node.next_connection()
                    if isinstance(outcome, bytes):
                        self.assertEqual(result.status, 0)
                        self.assertTrue(result.output.endswith(b"\r\n\r\nok"), result.output)
                        self.assertEqual(seen["errors"], [])
                        self.assertEqual(len(seen["requests"]), 1, seen)
                        request = seen["requests"][0]
                        self.assertEqual(request["target"], "/x")
                        self.assertEqual(base64.b64decode(request["body"]), outcome)
                        self.assertFalse(HOP_BY_HOP & set(header_names(request["headers"])))
                    else:
                        # A body that breaks does so after its head went out:
                        # Node then has an unfinished request, never a whole one.
                        self.assert_reply(result, outcome, url)
                        self.assertEqual(seen["requests"], [])
        # Node saw no connection of a refused head: none is left over.
        time.sleep(0.5)
        self.assertTrue(self.node.records.empty())


class NodeInFrontOfTheProxy(harness.PeerTest):
    """Crafted responses from a scripted origin through the program to a
    Node client: it parses exactly the response the program framed, or the
    502 reply."""

    OK = b"HTTP/1.1 200 OK\r\n"
    CASES = [
        # name, the origin's response, the status and body Node must see
        ("length and chunked", OK + b"Content-Length: 4\r\n" + CHUNKED + b"\r\n" + BODY,
         (200, b"abc")),
        ("two different lengths", OK + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
         (502, None)),
        ("a list of one length", OK + b"Content-Length: 2, 2\r\n\r\nok", (200, b"ok")),
        ("a signed length", OK + b"Content-Length: +2\r\n\r\nok", (502, None)),
        ("chunk extensions and trailers",
         OK + CHUNKED + b"\r\n3;a=b\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", (200, b"abc")),
        ("another coding: to the end",
         OK + b"Transfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nraw", (200, b"raw")),
        ("hop-by-hop fields", OK + b"Connection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
         b"X-Hop: 1\r\nContent-Length: 2\r\n\r\nok", (200, b"ok")),
        ("bare CR in a value", OK + b"X-A: 1\rHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         (200, b"ok")),
        ("obs-fold", OK + b"X-A: 1\r\n X-B: 2\r\nContent-Length: 2\r\n\r\nok", (200, b"ok")),
        ("bare LF line ends", b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", (200, b"ok")),
        ("a control byte in a value", OK + b"X-A: \x01\r\nContent-Length: 2\r\n\r\nok",
         (502, None)),
        ("NUL", OK + b"X-A: \0\r\nContent-Length: 2\r\n\r\nok", (502, None)),
        ("space before the colon", OK + b"Content-Length : 2\r\n\r\nok", (502, None)),
        ("interim, then final", b"HTTP/1.1 100 Continue\r\n\r\n" + OK
         + b"Content-Length: 2\r\n\r\nok", (200, b"ok")),
        ("a response hidden behind a length",
         OK + b"Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", (200, b"")),
    ]

    @classmethod
    def setUpClass(cls):
        require_node()
        cls.proxy = harness.SocketActivated()
        cls.addClassCleanup(cls.proxy.close)

    def test_each_response(self):
        for name, response, (status, body) in self.CASES:
            with self.subTest(name):
                origin = self.origin([Expect(b"\r\n\r\n"), Send(response), ShutWrite(), Hold(10)])
                seen = node_client(self.proxy, origin.url(b"/x").decode())
                self.assertNotIn("error", seen)
                self.assertEqual(seen["status"], status)
                names = header_names(seen["headers"])
                if body is None:
                    self.assertEqual(base64.b64decode(seen["body"]),
                                     harness.error_page(*harness.BAD_RESPONSE))
                    continue
                self.assertEqual(base64.b64decode(seen["body"]), body)
                self.assertFalse(HOP_BY_HOP & set(names))
                self.assertEqual(names.count("connection"), 1)
                self.assertLessEqual(names.count("content-length"), 1)


class NginxOrigin:
    """nginx from Debian on a free loopback port, serving `directory` with
    WebDAV PUT under /dav/, in the foreground and in one process."""

    def __init__(self, directory):
        if shutil.which("nginx") is None:
            raise unittest.SkipTest("nginx is not installed (Debian: nginx-light)")
        self.directory = directory
        self.port = harness.free_port()
        os.makedirs(os.path.join(directory, "www", "dav"))
        config = os.path.join(directory, "nginx.conf")
        with open(config, "w") as out:
            out.write("""
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    server {
        listen 127.0.0.1:%(p)d;
        root %(d)s/www;
        location /dav/ {
            dav_methods PUT;
            client_max_body_size 0;
        }
    }
}
""" % {"d": directory, "p": self.port})
        self.process = subprocess.Popen(
            ["nginx", "-e", os.path.join(directory, "error.log"), "-p", directory, "-c", config,
             "-g", "daemon off; master_process off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_listening("127.0.0.1", self.port, self.process):
            self.close()
            raise AssertionError("nginx did not start listening")

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def put_file(self, name, data):
        with open(os.path.join(self.directory, "www", name), "wb") as out:
            out.write(data)

    def read_file(self, name):
        with open(os.path.join(self.directory, "www", name), "rb") as source:
            return source.read()

    def close(self):
        harness.stop_process(self.process)


class RealClientsAndNginx(unittest.TestCase):
    """Python's http.client and curl through the program under the socket
    activator, to nginx, which keeps its connections alive."""

    PAGE = b"<p>through the proxy to nginx</p>\n"

    @classmethod
    def setUpClass(cls):
        directory = tempfile.mkdtemp(prefix="wickerferry-nginx-")
        cls.addClassCleanup(shutil.rmtree, directory, True)
        cls.nginx = NginxOrigin(directory)
        cls.addClassCleanup(cls.nginx.close)
        cls.nginx.put_file("index.html", cls.PAGE)
        cls.upload = os.urandom(3 * 1024 * 1024 + 5)
        cls.upload_file = os.path.join(directory, "upload.bin")
        with open(cls.upload_file, "wb") as out:
            out.write(cls.upload)
        cls.proxy = harness.SocketActivated()
        cls.addClassCleanup(cls.proxy.close)

    def test_three_requests_on_one_connection_object(self):
        # nginx answers keep-alive; only the program's Connection: close may
        # reach the client, or http.client reuses a connection that is gone.
        connection = http.client.HTTPConnection("127.0.0.1", self.proxy.port, timeout=10)
        self.addCleanup(connection.close)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                connection.request("GET", self.nginx.url("/index.html"))
                response = connection.getresponse()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.read(), self.PAGE)
                self.assertEqual(response.getheader("Connection"), "close")

    def curl(self, *arguments, path):
        done = harness.curl(self.proxy.proxy_url, self.nginx.url(path), *arguments, seconds=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_chunked_upload(self):
        self.curl("-H", "Transfer-Encoding: chunked", "-T", self.upload_file, path="/dav/chunked")
        self.assertEqual(hashlib.sha256(self.nginx.read_file("dav/chunked")).hexdigest(),
                         hashlib.sha256(self.upload).hexdigest())

    def test_upload_after_100_continue(self):
        done = self.curl("-v", "-H", "Expect: 100-continue", "--expect100-timeout", "60", "-T",
                         self.upload_file, path="/dav/continued")
        self.assertIn(b"< HTTP/1.1 100 Continue", done.stderr)
        self.assertEqual(hashlib.sha256(self.nginx.read_file("dav/continued")).hexdigest(),
                         hashlib.sha256(self.upload).hexdigest())


if __name__ == "__main__":
    unittest.main()
