"""The program as an HTTP/1.1 intermediary, judged by parsers nobody here
wrote. Behind it, Node's built-in HTTP parser, nginx, apache2 and lighttpd:
each crafted request must be read by every one of them as the same one
request, with the body the program framed, or be refused before any of them
sees a request. In front of it, curl, Python's http.client and Node's client
read each crafted response and must agree on it, but where a client has a
bug of its own. Then real clients against nginx."""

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

    def __init__(self, echo=False):
        require_node()
        command = ["node", os.path.join(HERE, "node", "origin.js")] + (["echo"] if echo else [])
        self.process = subprocess.Popen(command,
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


def copy_recorder(directory):
    """The CGI recorder in a directory that the servers' users may write."""
    os.makedirs(os.path.join(directory, "www"))
    os.chmod(directory, 0o777)
    os.chmod(os.path.join(directory, "www"), 0o777)
    target = os.path.join(directory, "www", "record.cgi")
    shutil.copy(os.path.join(HERE, "origins", "record.cgi"), target)
    os.chmod(target, 0o755)
    return os.path.join(directory, "www", "invocations.log")


def read_lines(path):
    with contextlib.suppress(FileNotFoundError), open(path) as source:
        return [json.loads(line) for line in source]
    return []


class ServerOrigin:
    """A Debian web server in the foreground on a free loopback port, running
    origins/record.cgi for every request: the JSON it answers is what the
    server read. `command(directory, port)` starts it."""

    def __init__(self, name, program, directory, command):
        if shutil.which(program) is None:
            raise unittest.SkipTest("%s is not installed (Debian: %s)" % (program, name))
        self.name = name
        self.port = harness.free_port()
        self.log = copy_recorder(directory)
        self.process = subprocess.Popen(command(directory, self.port), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_listening("127.0.0.1", self.port, self.process):
            self.close()
            raise AssertionError("%s did not start listening" % name)

    def url(self, path=b"/"):
        return b"http://127.0.0.1:%d%s" % (self.port, path)

    def requests(self):
        return read_lines(self.log)

    def read(self, output, before):
        """What the server read of the one request it ran since `before`."""
        records = self.requests()[before:]
        return records

    def close(self):
        harness.stop_process(self.process)


def apache(directory, port):
    modules = "/usr/lib/apache2/modules"
    config = os.path.join(directory, "apache2.conf")
    with open(config, "w") as out:
        out.write("""
ServerRoot %(d)s
ServerName localhost
Listen 127.0.0.1:%(p)d
PidFile %(d)s/apache2.pid
DefaultRuntimeDir %(d)s
Mutex file:%(d)s default
ErrorLog %(d)s/error.log
User nobody
Group nogroup
LoadModule mpm_prefork_module %(m)s/mod_mpm_prefork.so
LoadModule authz_core_module %(m)s/mod_authz_core.so
LoadModule cgi_module %(m)s/mod_cgi.so
LoadModule alias_module %(m)s/mod_alias.so
ScriptAlias /record.cgi %(d)s/www/record.cgi
<Directory %(d)s/www>
    Require all granted
</Directory>
""" % {"d": directory, "p": port, "m": modules})
    # One process (-X): a prefork parent stopped by SIGTERM waits on its children.
    return ["apache2", "-f", config, "-X"]


def lighttpd(directory, port):
    config = os.path.join(directory, "lighttpd.conf")
    with open(config, "w") as out:
        out.write("""
server.document-root = "%(d)s/www"
server.bind = "127.0.0.1"
server.port = %(p)d
server.username = "nobody"
server.groupname = "nogroup"
server.errorlog = "%(d)s/error.log"
server.modules = ("mod_cgi")
cgi.assign = (".cgi" => "")
""" % {"d": directory, "p": port})
    return ["lighttpd", "-D", "-f", config]


def start_nginx(server, directory, logging, site, **values):
    """nginx from Debian in the foreground, in one process, on `server.port`,
    its files in `directory`: `logging` and `site` (the server block's body)
    are filled in with d (the directory), p (the port) and `values`."""
    config = os.path.join(directory, "nginx.conf")
    values.update(d=directory, p=server.port)
    with open(config, "w") as out:
        out.write(("""
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 64; }
http {""" + logging + """
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    server {
        listen 127.0.0.1:%(p)d;""" + site + """
    }
}
""") % values)
    process = subprocess.Popen(
        ["nginx", "-e", os.path.join(directory, "error.log"), "-p", directory, "-c", config,
         "-g", "daemon off; master_process off;"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not harness.wait_listening("127.0.0.1", server.port, process):
        harness.stop_process(process)
        raise AssertionError("nginx did not start listening")
    return process


class NginxRecorder:
    """nginx from Debian in front of a Node recorder: what nginx read of a
    request is what it passes on (method, target, Host, and the body as it
    framed it), which the recorder answers as JSON."""

    def __init__(self, directory):
        if shutil.which("nginx") is None:
            raise unittest.SkipTest("nginx is not installed (Debian: nginx-light)")
        self.recorder = NodeOrigin(echo=True)
        self.port = harness.free_port()
        os.makedirs(directory, exist_ok=True)
        self.log = os.path.join(directory, "access.log")
        self.process = start_nginx(self, directory, """
    log_format line "$request_method";
    access_log %(d)s/access.log line;""", """
        location / {
            proxy_pass http://127.0.0.1:%(u)d;
            proxy_set_header Host $http_host;
        }""", u=self.recorder.port)

    def url(self, path=b"/"):
        return b"http://127.0.0.1:%d%s" % (self.port, path)

    def requests(self):
        with contextlib.suppress(FileNotFoundError), open(self.log) as source:
            return source.read().split()
        return []

    def close(self):
        harness.stop_process(self.process)
        self.recorder.close()


def node_client(proxy, url):
    """node/client.js asking `proxy` for `url`: what Node parsed."""
    done = subprocess.run(["node", os.path.join(HERE, "node", "client.js"), "127.0.0.1",
                           str(proxy.port), url], capture_output=True, timeout=30)
    return json.loads(done.stdout.split(b"\n")[0])  # an error may follow the response


def header_names(raw_headers):
    return [name.lower() for name in raw_headers[::2]]


HOST = b"Host: h\r\n"
CHUNKED = b"Transfer-Encoding: chunked\r\n"
BODY = b"3\r\nabc\r\n0\r\n\r\n"


def answered_record(output):
    """The JSON that a recording origin answered, from the program's output."""
    head, _, body = output.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or b"{" not in body:
        return None
    return json.loads(body[body.index(b"{"):body.rindex(b"}") + 1])  # chunked or not


class OriginsBehindTheProxy(harness.PeerTest, harness.ReplyCheck):
    """Crafted requests through the program to Node, nginx, apache2 and
    lighttpd. Every accepted one is read by each of them as one request with
    the same method, target, Host (the target's) and the body the program
    framed; every refused one gets the reply, and no origin runs it (Node
    not even a byte)."""

    CASES = [
        # name, what follows the request line, the body every origin must read (or the reply)
        ("length and chunked", HOST + b"Content-Length: 4\r\n" + CHUNKED + b"\r\n" + BODY, b"abc"),
        ("chunked and length", HOST + CHUNKED + b"Content-Length: 4\r\n\r\n" + BODY, b"abc"),
        ("chunked, identity", HOST + b"Transfer-Encoding: chunked, identity\r\n\r\n" + BODY,
         harness.BAD_HEADER),
        ("blanks around chunked", HOST + b"Transfer-Encoding:  chunked \r\n\r\n" + BODY, b"abc"),
        ("an empty coding before chunked", HOST + b"Transfer-Encoding: ,chunked\r\n\r\n" + BODY,
         b"abc"),
        ("chunked, chunked", HOST + b"Transfer-Encoding: chunked, chunked\r\n\r\n" + BODY,
         harness.BAD_HEADER),
        ("CHUNKED", HOST + b"Transfer-Encoding: CHUNKED\r\n\r\n" + BODY, b"abc"),
        ("xchunked", HOST + b"Transfer-Encoding: xchunked\r\n\r\n" + BODY, harness.BAD_HEADER),
        ("codings on two lines", HOST + b"Transfer-Encoding: gzip\r\n" + CHUNKED + b"\r\n" + BODY,
         harness.BAD_HEADER),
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
        ("hop-by-hop trailer fields", HOST + CHUNKED
         + b"\r\n3\r\nabc\r\n0\r\nProxy-Authorization: x\r\nTE: y\r\nX-Sum: 1\r\n \t2\r\n\r\n",
         b"abc"),
        ("a bad chunk size", HOST + CHUNKED + b"\r\nzz\r\nabc\r\n0\r\n\r\n", harness.BAD_HEADER),
        ("a chunk size beyond 63 bits", HOST + CHUNKED + b"\r\n8000000000000000\r\n",
         harness.BAD_HEADER),
        ("a chunk size of 17 digits", HOST + CHUNKED + b"\r\n00000000000000003\r\nabc\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("chunk data longer than its size", HOST + CHUNKED + b"\r\n3\r\nabcd\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("a blank before an extension", HOST + CHUNKED + b"\r\n3 ;x\r\nabc\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("bare LF in the framing", HOST + CHUNKED + b"\r\n3\nabc\r\n0\r\n\r\n",
         harness.BAD_HEADER),
        ("a control byte in a trailer", HOST + CHUNKED + b"\r\n3\r\nabc\r\n0\r\nX: \x01\r\n\r\n",
         harness.BAD_HEADER),
        ("bare LF line ends", b"Host: h\nContent-Length: 3\n\nabc", b"abc"),
        ("bare CR in a value", HOST + b"X-A: 1\rX-B: 2\r\nContent-Length: 0\r\n\r\n", b""),
        ("a control byte in a value", HOST + b"X-A: 1\x01\r\n\r\n", harness.BAD_HEADER),
        ("obs-fold", HOST + b"X-A: 1\r\n X-B: 2\r\nContent-Length: 0\r\n\r\n", b""),
        ("NUL", HOST + b"X-A: 1\0\r\n\r\n", harness.BAD_HEADER),
        ("space before the colon", HOST + b"Content-Length : 3\r\n\r\nabc", harness.BAD_HEADER),
        ("no colon", HOST + b"Content-Length 3\r\n\r\nabc", harness.BAD_HEADER),
        ("hop-by-hop fields", HOST + b"Connection: keep-alive, X-Hop\r\nKeep-Alive: 1\r\n"
         b"Proxy-Connection: keep-alive\r\nX-Hop: 1\r\nTE: trailers\r\nUpgrade: h2c\r\n"
         b"Content-Length: 1\r\n\r\nz", b"z"),
        ("another Host", b"Host: evil.example\r\nContent-Length: 1\r\n\r\nz", b"z"),
        ("two Host lines", b"Host: a\r\nHost: b\r\nContent-Length: 1\r\n\r\nz", b"z"),
        ("no Host", b"Content-Length: 1\r\n\r\nz", b"z"),
        ("Host named by Connection", b"Connection: Host\r\nHost: a\r\nContent-Length: 1\r\n\r\nz",
         b"z"),
        ("a request hidden behind chunked",
         HOST + b"Content-Length: 30\r\n" + CHUNKED + b"\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n",
         b""),
        ("a request hidden behind a length",
         HOST + b"Content-Length: 0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: h\r\n\r\n", b""),
    ]

    # A body that breaks does so after its head went out: an origin then has
    # an unfinished request, and one that streams bodies to its program
    # (apache2's CGI) may run it on what came.
    BODY_BREAKS = {"a bad chunk size", "a chunk size beyond 63 bits", "a chunk size of 17 digits",
                   "chunk data longer than its size", "a blank before an extension",
                   "bare LF in the framing", "a control byte in a trailer"}

    # Request lines that every origin must read alike, or none read at all.
    LINES = [
        # name, the request line (ORIGIN for the origin), the method and target read (or the reply)
        ("HTTP/1.2 goes as HTTP/1.1", b"POST http://ORIGIN/record.cgi HTTP/1.2", ("POST", None)),
        ("HTTP/1.0", b"POST http://ORIGIN/record.cgi HTTP/1.0", ("POST", None)),
        ("a major version 2", b"POST http://ORIGIN/record.cgi HTTP/2.0",
         harness.Reply(505, "HTTP Version Not Supported", "HTTP version not supported.")),
        ("HTTP/1.00", b"POST http://ORIGIN/record.cgi HTTP/1.00", harness.BAD_LINE),
        ("a method in lower case", b"get http://ORIGIN/record.cgi HTTP/1.1", harness.BAD_LINE),
        ("a method in mixed case", b"Post http://ORIGIN/record.cgi HTTP/1.1", harness.BAD_LINE),
        ("a backslash before the host", b"POST http://127.0.0.2\\@ORIGIN/record.cgi HTTP/1.1",
         harness.BAD_URL),
    ]

    @classmethod
    def setUpClass(cls):
        directory = tempfile.mkdtemp(prefix="wickerferry-origins-")
        cls.addClassCleanup(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)  # the servers run their programs as nobody
        cls.node = NodeOrigin()
        cls.addClassCleanup(cls.node.close)
        cls.servers = []
        for name, program, command in (("apache2", "apache2", apache),
                                       ("lighttpd", "lighttpd", lighttpd)):
            try:
                server = ServerOrigin(name, program, os.path.join(directory, name), command)
            except unittest.SkipTest as skipped:
                print("origin left out: %s" % skipped)
                continue
            cls.addClassCleanup(server.close)
            cls.servers.append(server)
        try:
            cls.nginx = NginxRecorder(os.path.join(directory, "nginx"))
            cls.addClassCleanup(cls.nginx.close)
        except unittest.SkipTest as skipped:
            print("origin left out: %s" % skipped)
            cls.nginx = None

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

    def origins(self):
        return ([("nginx", self.nginx)] if self.nginx else []) + [
            (server.name, server) for server in self.servers]

    def read_by_node(self, line, rest, one_byte_writes=False):
        url = self.node.url(b"/record.cgi")
        result = self.exchange(line.replace(b"ORIGIN", url[7:url.index(b"/", 7)]) + b"\r\n"
                               + rest, one_byte_writes)
        # A refused request never connects to the origin, but for a body that
        # breaks after its head went out; that record comes at once.
        refused_early = result.status == 1
        try:
            seen = self.node.next_connection(1 if refused_early else 10)
        except queue.Empty:
            return result, None, {"bytes": 0}
        if not seen["requests"]:
            return result, None, seen
        self.assertEqual(seen["errors"], [])
        request = seen["requests"][0]
        names = header_names(request["headers"])
        self.assertFalse(HOP_BY_HOP & set(names))
        self.assertEqual(names.count("host"), 1)
        host = request["headers"][names.index("host") * 2 + 1]
        return result, {"method": request["method"], "target": request["target"], "host": host,
                        "body": request["body"]}, seen

    def read_by(self, origin, line, rest):
        """Through the program to `origin`: the result, and what the origin
        read (None when it ran no request)."""
        before = len(origin.requests())
        host = b"127.0.0.1:%d" % origin.port
        result = self.exchange(line.replace(b"ORIGIN", host) + b"\r\n" + rest, False)
        ran = len(origin.requests()) > before
        return result, answered_record(result.output) if ran else None

    def check(self, line, rest, outcome, name):
        """One request through every origin."""
        result, record, seen = self.read_by_node(line, rest)
        records = [("node", self.node.port, record, result)]
        for origin_name, origin in self.origins():
            result, record = self.read_by(origin, line, rest)
            records.append((origin_name, origin.port, record, result))
        for origin_name, port, record, result in records:
            with self.subTest(origin=origin_name):
                if isinstance(outcome, harness.Reply):
                    self.assert_reply(harness.Result(result.output, result.status, None, b"", 0),
                                      outcome)
                    if name not in self.BODY_BREAKS:
                        self.assertIsNone(record, "%s ran a refused request" % origin_name)
                        if origin_name == "node":
                            self.assertEqual(seen["bytes"], 0, seen)
                    elif record is not None:
                        self.assertNotEqual(base64.b64decode(record["body"]), b"abc")
                    continue
                self.assertEqual(result.status, 0, result.output[:300])
                self.assertIsNotNone(record, result.output[:300])
                method, body = outcome
                self.assertEqual(record["method"], method)
                self.assertEqual(record["target"], "/record.cgi")
                self.assertEqual(record["host"], "127.0.0.1:%d" % port)
                if body is not None:
                    self.assertEqual(base64.b64decode(record["body"]), body)

    def test_each_request(self):
        for name, rest, outcome in self.CASES:
            with self.subTest(name):
                self.check(b"POST http://ORIGIN/record.cgi HTTP/1.1", rest,
                           outcome if isinstance(outcome, harness.Reply) else ("POST", outcome),
                           name)

    def test_each_request_line(self):
        for name, line, outcome in self.LINES:
            with self.subTest(name):
                self.check(line, b"Content-Length: 1\r\n\r\nz", outcome, name)

    def test_each_request_byte_by_byte(self):
        # Node alone: one write per byte shows the framing never depends on
        # how the bytes arrive.
        for name, rest, outcome in self.CASES:
            with self.subTest(name):
                result, record, seen = self.read_by_node(
                    b"POST http://ORIGIN/record.cgi HTTP/1.1", rest, one_byte_writes=True)
                if isinstance(outcome, harness.Reply):
                    self.assert_reply(result, outcome)
                    self.assertIsNone(record)
                    if name not in self.BODY_BREAKS:
                        self.assertEqual(seen["bytes"], 0, seen)
                else:
                    self.assertEqual(base64.b64decode(record["body"]), outcome)


def curl_reads(proxy, url):
    """(status, body) as curl read them through `proxy`, or "error"."""
    done = harness.curl(proxy.proxy_url, url, "--write-out", "\n%{http_code}", seconds=15)
    if done.returncode != 0:
        return "error"
    body, _, status = done.stdout.rpartition(b"\n")
    return int(status), body


def http_client_reads(proxy, url):
    """(status, body) as Python's http.client read them, or "error"."""
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=15)
    try:
        connection.request("GET", url)
        response = connection.getresponse()
        return response.status, response.read()
    except (http.client.HTTPException, OSError):
        return "error"
    finally:
        connection.close()


def node_reads(proxy, url):
    """(status, body) as Node's client read them, or "error"."""
    seen = node_client(proxy, url)
    if "error" in seen:
        return "error"
    return seen["status"], base64.b64decode(seen["body"])


CLIENTS = (("curl", curl_reads), ("http.client", http_client_reads), ("node", node_reads))


class ClientsInFrontOfTheProxy(harness.PeerTest):
    """Crafted responses from a scripted origin through the program, read by
    curl, Python's http.client and Node's client: each reads the one response
    the program framed, the 502 reply, or a connection that failed, and all
    three agree, but where a client's own bug is named."""

    OK = b"HTTP/1.1 200 OK\r\n"
    TRAILERS = OK + CHUNKED + b"\r\n2\r\nok\r\n0\r\n"
    BAD = (502, harness.error_page(*harness.BAD_RESPONSE))
    CASES = [
        # name, the origin's response, what every client reads
        ("length and chunked", OK + b"Content-Length: 4\r\n" + CHUNKED + b"\r\n" + BODY,
         (200, b"abc")),
        ("two different lengths", OK + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nokk", BAD),
        ("a list of one length", OK + b"Content-Length: 2, 2\r\n\r\nok", (200, b"ok")),
        ("a signed length", OK + b"Content-Length: +2\r\n\r\nok", BAD),
        ("chunk extensions and trailers",
         OK + CHUNKED + b"\r\n3;a=b\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", (200, b"abc")),
        ("another coding", OK + b"Transfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nraw", BAD),
        ("chunked, chunked", OK + b"Transfer-Encoding: chunked, chunked\r\n\r\n" + BODY, BAD),
        ("an empty coding before chunked", OK + b"Transfer-Encoding: ,chunked \r\n\r\n" + BODY,
         (200, b"abc")),
        ("hop-by-hop fields", OK + b"Connection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
         b"X-Hop: 1\r\nUpgrade: h2c\r\nContent-Length: 2\r\n\r\nok", (200, b"ok")),
        ("bare CR in a value", OK + b"X-A: 1\rHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         (200, b"ok")),
        ("obs-fold", OK + b"X-A: 1\r\n X-B: 2\r\nContent-Length: 2\r\n\r\nok", (200, b"ok")),
        ("bare LF line ends", b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", (200, b"ok")),
        ("a control byte in a value", OK + b"X-A: \x01\r\nContent-Length: 2\r\n\r\nok", BAD),
        ("NUL", OK + b"X-A: \0\r\nContent-Length: 2\r\n\r\nok", BAD),
        ("space before the colon", OK + b"Content-Length : 2\r\n\r\nok", BAD),
        ("interim, then final", b"HTTP/1.1 100 Continue\r\n\r\n" + OK
         + b"Content-Length: 2\r\n\r\nok", (200, b"ok")),
        ("early hints, then final", b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + OK
         + b"Content-Length: 2\r\n\r\nok", (200, b"ok")),
        ("a response hidden behind a length",
         OK + b"Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", (200, b"")),
        ("no SP after the code", b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", (200, b"ok")),
        ("an HTTP/1.0 status line", b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         (200, b"ok")),
        ("an HTTP/2 status line", b"HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", BAD),
        ("code 600", b"HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok", BAD),
        ("101 to a request that asked for none", b"HTTP/1.1 101 Switching Protocols\r\n"
         b"Upgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw bytes", BAD),
        ("a 204 with a body", b"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\nok",
         (204, b"")),
        ("hop-by-hop trailers", TRAILERS + b"Connection: X-Hop\r\nX-Hop: 1\r\nTE: x\r\n\r\n",
         (200, b"ok")),
        ("a folded trailer", TRAILERS + b"X-Sum: 1\r\n 2\r\n\r\n", (200, b"ok")),
        ("a trailer with a control byte", TRAILERS + b"X-Sum: \x01\r\n\r\n", "error"),
        ("a trailer without a colon", TRAILERS + b"nonsense\r\n\r\n", "error"),
        # A chunked body whose framing breaks is cut: every client sees the
        # reset, none a whole body.
        ("a chunk size of 17 digits", OK + CHUNKED + b"\r\n2\r\nok\r\n10000000000000000\r\nx",
         "error"),
        ("a bare LF after chunk data", OK + CHUNKED + b"\r\n2\r\nok\n0\r\n\r\n", "error"),
    ]

    # Where one client's own parser errs, whatever the proxy sends: a 1xx
    # other than 100 is taken for the final response by http.client
    # (HTTPResponse.begin skips interim responses only while their status
    # is 100), against RFC 9110 §15.2; it reads (103, b"") here.
    CLIENT_BUGS = {("early hints, then final", "http.client")}

    @classmethod
    def setUpClass(cls):
        require_node()
        cls.proxy = harness.SocketActivated()
        cls.addClassCleanup(cls.proxy.close)

    def test_each_response(self):
        for name, response, expected in self.CASES:
            with self.subTest(name):
                origin = self.origin([Expect(b"\r\n\r\n"), Send(response), ShutWrite(), Hold(10)])
                url = origin.url(b"/x").decode()
                for client, reads in CLIENTS:
                    if (name, client) in self.CLIENT_BUGS:
                        continue
                    with self.subTest(client=client):
                        self.assertEqual(reads(self.proxy, url), expected)

    def test_node_sees_one_clean_head(self):
        for name, response, expected in self.CASES:
            if expected == "error" or expected[0] != 200:
                continue
            with self.subTest(name):
                origin = self.origin([Expect(b"\r\n\r\n"), Send(response), ShutWrite(), Hold(10)])
                names = header_names(node_client(self.proxy, origin.url(b"/x").decode())["headers"])
                self.assertFalse(HOP_BY_HOP & set(names))
                self.assertEqual(names.count("connection"), 1)
                self.assertLessEqual(names.count("content-length"), 1)
                self.assertEqual(names.count("date"), 1)
                self.assertEqual(names.count("via"), 1)


class NginxOrigin:
    """nginx from Debian on a free loopback port, serving `directory` with
    WebDAV PUT under /dav/, in the foreground and in one process."""

    def __init__(self, directory):
        if shutil.which("nginx") is None:
            raise unittest.SkipTest("nginx is not installed (Debian: nginx-light)")
        self.directory = directory
        self.port = harness.free_port()
        os.makedirs(os.path.join(directory, "www", "dav"))
        self.process = start_nginx(self, directory, """
    access_log off;""", """
        root %(d)s/www;
        location /dav/ {
            dav_methods PUT;
            client_max_body_size 0;
        }""")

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
