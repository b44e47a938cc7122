"""The origin connection on real sockets: which replies an unknown host, a
failed socket and a refused connection get, which address is reached, and
that the watchdog ends a stalled connection attempt or resolution on time.
Nothing leaves this machine: hosts are loopback addresses, and the unknown
host has a label that the resolver refuses without asking anyone."""

import select
import shutil
import socket
import time
import unittest

import harness
from harness import NO_SOCKET, REFUSED, TIMEOUT, UNKNOWN_HOST, ReplyCheck

LONG_LABEL = "a" * 64 + ".example"


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


IPV6 = ipv6_available()


class OriginReplies(ReplyCheck):
    def test_unknown_host_and_refused_connection(self):
        free = harness.free_port()
        cases = [
            ("GET", "http://%s/x" % LONG_LABEL, UNKNOWN_HOST, None),
            ("CONNECT", "%s:443" % LONG_LABEL, UNKNOWN_HOST, None),
            # The host follows the userinfo, which would name a local port.
            ("GET", "http://user:1@%s/" % LONG_LABEL, UNKNOWN_HOST,
             "http://user:***@%s/" % LONG_LABEL),
            ("GET", "http://127.0.0.1:%d/" % free, REFUSED, None),
            ("CONNECT", "127.0.0.1:%d" % free, REFUSED, None),
            ("GET", "http://127.0.0.1:0/", REFUSED, None),
        ]
        if IPV6:
            free6 = harness.free_port(socket.AF_INET6, "::1")
            cases += [
                ("GET", "http://[::1]:%d/" % free6, REFUSED, None),
                ("CONNECT", "[::1]:%d" % free6, REFUSED, None),
            ]
        for method, url, reply, logged in cases:
            with self.subTest(url=url):
                request = ("%s %s HTTP/1.1\r\nHost: h\r\n\r\n" % (method, url)).encode()
                result = harness.exchange(request)
                self.assert_reply(result, reply, logged or url)
                self.assertEqual(result.stderr, b"")

    def test_page_lines_exactly(self):
        # Written out line by line here, not through the harness's pattern,
        # so that the two cannot go wrong together.
        result = harness.exchange(b"GET http://%s/ HTTP/1.1\r\n\r\n" % LONG_LABEL.encode())
        head, _, page = result.output.partition(b"\r\n\r\n")
        self.assertEqual(
            head.split(b"\r\n")[0:2], [b"HTTP/1.0 404 Not Found", b"Server: wickerferry"]
        )
        self.assertNotIn(b"\r", page)
        self.assertTrue(page.endswith(b"</html>\n"))
        self.assertEqual(
            page.decode().split("\n")[:-1],
            [
                '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" '
                '"http://www.w3.org/TR/html4/loose.dtd">',
                "<html>",
                "  <head>",
                '    <meta http-equiv="Content-type" content="text/html;charset=UTF-8">',
                "    <title>404 Not Found</title>",
                "  </head>",
                '  <body bgcolor="#cc9999" text="#000000" link="#2020ff" vlink="#4040cc">',
                "    <h4>404 Not Found</h4>",
                "",
                "Unknown host.",
                "",
                "    <hr>",
                '    <address><a href="http://wickerferry.example/software/wickerferry/">'
                "wickerferry</a></address>",
                "  </body>",
                "</html>",
            ],
        )

    def test_socket_that_cannot_be_created(self):
        # Four descriptors: the connection, standard error and the log's
        # socket leave none for the origin.
        harness.require_syslog(self)
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit is not installed (Debian: util-linux)")
        url = "http://127.0.0.1:%d/" % harness.free_port()
        result = harness.exchange(
            b"GET %s HTTP/1.0\r\n\r\n" % url.encode(), with_syslog=True,
            prefix=["prlimit", "--nofile=4:4"],
        )
        self.assert_reply(result, NO_SOCKET, url)


class ReachesTheOrigin(harness.PeerTest):
    """Numeric addresses and localhost connect to the test's listener."""

    def _listener(self, address, family):
        # An origin that closes each connection at once: only its count matters.
        return self.origin([], address=address, family=family).listener

    def _request(self, method, target):
        request = ("%s %s HTTP/1.1\r\nHost: h\r\n\r\n" % (method, target)).encode()
        result = harness.exchange(request, shut_write=True)
        if method == "CONNECT":
            self.assertIsNone(harness.REPLY_DATE.search(result.output), result.output[:200])
            self.assertEqual(result.status, 0)
        else:
            # The listener closes without a word: the 502 says it was reached.
            self.assertRegex(result.output, harness.error_reply_pattern(*harness.NO_RESPONSE))
            self.assertEqual(result.status, 1)
        return result

    def _wait_accepted(self, listener, count):
        deadline = time.monotonic() + 5
        while len(listener.received) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(listener.received)

    def test_numeric_and_named_hosts(self):
        v4 = self._listener("127.0.0.1", socket.AF_INET)
        cases = [
            (v4, "GET", "http://127.0.0.1:%d/x" % v4.port),
            (v4, "GET", "http://localhost:%d/x" % v4.port),
            (v4, "CONNECT", "127.0.0.1:%d" % v4.port),
            (v4, "CONNECT", "localhost:%d" % v4.port),
        ]
        if IPV6:
            v6 = self._listener("::1", socket.AF_INET6)
            cases += [
                (v6, "GET", "http://[::1]:%d/x" % v6.port),
                (v6, "CONNECT", "[::1]:%d" % v6.port),
            ]
        for listener, method, target in cases:
            with self.subTest(target=target):
                before = len(listener.received)
                self._request(method, target)
                self.assertEqual(self._wait_accepted(listener, before + 1), before + 1)

    def test_localhost_prefers_ipv4(self):
        if not IPV6:
            self.skipTest("no IPv6 loopback here")
        v4 = self._listener("127.0.0.1", socket.AF_INET)
        # An IPv6 listener on the same port, which must not be chosen even
        # where localhost also resolves to ::1.
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(v6.close)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::1", v4.port))
        v6.listen(4)
        self._request("GET", "http://localhost:%d/" % v4.port)
        self.assertEqual(self._wait_accepted(v4, 1), 1)
        self.assertEqual(select.select([v6], [], [], 0)[0], [])


class StalledOrigin(ReplyCheck):
    """The short watchdog ends a connection attempt or a resolution that
    never finishes, with the 408 reply."""

    def test_stalled_connection_attempt_times_out(self):
        stalled = harness.StalledPort()
        self.addCleanup(stalled.close)
        for method, target in [
            ("GET", "http://127.0.0.1:%d/" % stalled.port),
            ("CONNECT", "127.0.0.1:%d" % stalled.port),
        ]:
            with self.subTest(target=target):
                request = ("%s %s HTTP/1.1\r\n\r\n" % (method, target)).encode()
                result = harness.exchange(request, program=harness.SHORT_PROGRAM, timeout=20)
                self.assert_reply(result, TIMEOUT, target)
                self.assertGreaterEqual(result.seconds, harness.SHORT_IDLE_SECONDS - 0.2)

    def test_connection_attempt_gets_a_full_countdown(self):
        # Most of the countdown goes by while the request's head arrives; the
        # attempt that follows still gets all of it.
        stalled = harness.StalledPort()
        self.addCleanup(stalled.close)
        running = harness.Running(harness.SHORT_PROGRAM)
        self.addCleanup(running.close)
        running.send(b"GET http://127.0.0.1:%d/ HTTP/1.0" % stalled.port)
        time.sleep(harness.SHORT_IDLE_SECONDS * 0.75)
        running.send(b"\r\n\r\n")
        completed = time.monotonic()
        output = running.read_until_closed(20)
        waited = time.monotonic() - completed
        running.shut_write()
        self.assertTrue(harness.error_reply_pattern(*TIMEOUT).match(output), output[:200])
        self.assertEqual(running.wait(), 1)
        self.assertGreaterEqual(waited, harness.SHORT_IDLE_SECONDS - 0.2)

    def test_stalled_resolution_times_out(self):
        # In a mount namespace of its own, the program's resolver asks a
        # name server of the test on loopback that never answers.
        prefix, server = harness.stalled_resolver(self)
        url = "http://stalled.wickerferry.test/"
        result = harness.exchange(
            b"GET %s HTTP/1.0\r\n\r\n" % url.encode(), program=harness.SHORT_PROGRAM,
            timeout=20, prefix=prefix,
        )
        self.assert_reply(result, TIMEOUT, url)
        self.assertGreaterEqual(result.seconds, harness.SHORT_IDLE_SECONDS - 0.2)
        self.assertTrue(select.select([server], [], [], 0)[0], "the resolver asked nothing")


if __name__ == "__main__":
    unittest.main()
