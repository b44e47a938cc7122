"""The request front end on a real connection: the error replies byte for
byte, the exit status, the one syslog line, the request line's length
limit, the watchdog on the request line, and the lingering close that keeps
an error reply from being lost to a reset."""

import calendar
import contextlib
import os
import select
import shutil
import socket
import tempfile
import threading
import time
import types
import unittest

import harness
from harness import (BAD_LINE, BAD_URL, NO_REQUEST, TIMEOUT, TOO_LONG, UNKNOWN_TYPE, Expect,
                     Pause, ReplyCheck, Send)


def long_line(length, prefix=b"GET http://h/", suffix=b" HTTP/1.0"):
    """A request line of exactly `length` characters, without its end."""
    return prefix + b"p" * (length - len(prefix) - len(suffix)) + suffix


class FrontEndReplies(ReplyCheck):
    CASES = [
        ("client closes at once", b"", NO_REQUEST, None),
        ("one field", b"GET\r\n", BAD_LINE, None),
        ("no protocol", b"GET http://h/\r\n", BAD_LINE, None),
        ("only a line end", b"\r\n", BAD_LINE, None),
        ("NUL first", b"\0GET http://h/ HTTP/1.0\r\n", BAD_LINE, None),
        ("leading space", b" GET http://h/ HTTP/1.0\r\n", BAD_LINE, None),
        ("tab between fields", b"GET\thttp://h/ HTTP/1.0\r\n", BAD_LINE, None),
        ("ftp URL", b"GET ftp://example.org/ HTTP/1.1\r\n", UNKNOWN_TYPE, b"ftp://example.org/"),
        ("https URL", b"GET https://h/ HTTP/1.1\r\n", UNKNOWN_TYPE, b"https://h/"),
        ("origin form", b"GET /index.html HTTP/1.1\r\n", UNKNOWN_TYPE, b"/index.html"),
        ("lower-case connect", b"connect h:443 HTTP/1.1\r\n", BAD_LINE, None),
        ("no host", b"GET http:///x HTTP/1.0\r\n", BAD_URL, b"http:///x"),
        ("port above range", b"GET HTTP://h:65536/ HTTP/1.0\r\n", BAD_URL, b"HTTP://h:65536/"),
        ("negative port", b"GET http://h:-1/ HTTP/1.0\r\n", BAD_URL, b"http://h:-1/"),
        ("tunnel port above range", b"CONNECT h:70000 HTTP/1.1\r\n", BAD_URL, b"h:70000"),
        ("unclosed bracket", b"GET http://[::1/x HTTP/1.0\r\n", BAD_URL, b"http://[::1/x"),
        ("text after the port", b"GET http://h:8080x/y HTTP/1.0\r\n", BAD_URL,
         b"http://h:8080x/y"),
        ("control byte in the URL", b"GET http://h/a\x01b HTTP/1.0\r\n", BAD_URL,
         b"http://h/a\\x01b"),
        ("line without end", b"GET ftp://h/ HTTP/1.0", UNKNOWN_TYPE, b"ftp://h/"),
        ("line of 10000 characters", long_line(10000) + b"\r\n", TOO_LONG, None),
        ("9999 characters and more", long_line(9999) + b"X\r\n", TOO_LONG, None),
        ("9999 characters, CR, more", long_line(9999) + b"\rX\r\n", TOO_LONG, None),
        ("a very long line", long_line(100000) + b"\r\n", TOO_LONG, None),
    ]

    def test_each_reply_and_log_line(self):
        for name, request, reply, logged in self.CASES:
            with self.subTest(name):
                result = harness.exchange(request, shut_write=True)
                self.assert_reply(result, reply, logged)

    def test_date_is_utc_with_english_names_whatever_the_environment(self):
        env = dict(os.environ, TZ="XYZ-14", LC_ALL="de_DE.UTF-8", LANG="fr_FR.UTF-8",
                   LC_TIME="ja_JP.UTF-8")
        before = time.time()
        result = harness.exchange(b"GET ftp://h/ HTTP/1.1\r\n", env=env)
        after = time.time()
        match = self.assert_reply(result, UNKNOWN_TYPE, b"ftp://h/")
        date = match.group(1).decode()
        self.assertEqual(len(date), 29)
        stamp = calendar.timegm(time.strptime(date, "%a, %d %b %Y %H:%M:%S GMT"))
        self.assertGreaterEqual(stamp, int(before))
        self.assertLessEqual(stamp, after + 1)


class LogLine(ReplyCheck):
    def setUp(self):
        harness.require_syslog(self)

    def test_log_line_hides_the_password_and_escapes_control_bytes(self):
        cases = [
            (b"http://user:secret@h:65536/x", b"http://user:***@h:65536/x"),
            (b"http://h:-1/a\tb\rFake:1", b"http://h:-1/a\\x09b\\x0dFake:1"),
            (b"http://h:-1/%s%n%x", b"http://h:-1/%s%n%x"),
            (b"ftp://h/\x1b[2J\x7f", b"ftp://h/\\x1b[2J\\x7f"),
        ]
        for url, logged in cases:
            with self.subTest(url):
                reply = UNKNOWN_TYPE if url.startswith(b"ftp") else BAD_URL
                result = harness.exchange(b"GET " + url + b" HTTP/1.0\r\n", with_syslog=True)
                self.assertEqual(result.log, [b"proxying " + logged])
                self.assert_reply(result, reply, logged)

    def test_stream_socket_log_gets_one_nul_ended_record(self):
        # Where /dev/log is a stream socket, the line goes as one record
        # ended by a NUL, as syslog(3) sends it there.
        directory = tempfile.mkdtemp(prefix="wickerferry-log-")
        self.addCleanup(shutil.rmtree, directory, True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        path = os.path.join(directory, "log")
        listener.bind(path)
        listener.listen(1)
        running = harness.Running(syslog=types.SimpleNamespace(path=path))
        self.addCleanup(running.close)
        running.send(b"GET ftp://h/%41 HTTP/1.0\r\n")
        running.shut_write()
        self.assertTrue(harness.error_reply_pattern(*UNKNOWN_TYPE).match(running.read_until_closed()))
        self.assertEqual(running.wait(), 1)
        self.assertTrue(select.select([listener], [], [], 0)[0], "the program never connected")
        connection, _ = listener.accept()
        self.addCleanup(connection.close)
        record = harness.read_until_closed(connection)
        self.assertTrue(harness.SYSLOG_LINE.match(record[:-1]), record)
        self.assertEqual(record[-len(b"proxying ftp://h/%41") - 1:], b"proxying ftp://h/%41\0")


class LineLimit(harness.PeerTest):
    """Lines of up to 9999 characters are served, whatever their line end."""

    def test_longest_lines_reach_the_origin(self):
        listener = self.origin([Expect(b"\r\n\r\n"),
                                Send(b"HTTP/1.1 204 No Content\r\n\r\n")]).listener
        prefix = b"GET http://127.0.0.1:%d/" % listener.port
        headers = b"Host: h\r\nX-After: 1\r\n\r\n"
        for length, end in [(9999, b"\r\n"), (9999, b"\n"), (9998, b"\r\n")]:
            with self.subTest(length=length, end=end):
                before = len(listener.received)
                line = long_line(length, prefix)
                result = harness.exchange(line + end + headers, shut_write=True)
                self.assertFalse(result.output.startswith(b"HTTP/1.0 4"), result.output[:100])
                self.assertEqual(result.status, 0)
                self.assertEqual(len(listener.received), before + 1)
                forwarded = bytes(listener.received[-1])
                path = line[len(prefix) - 1 : -9]
                # Nothing of the line end was left to pass for the blank
                # line: the field after the client's Host line (which goes,
                # as every Host line does) reaches the origin.
                expected = harness.origin_head(b"GET " + path + b" HTTP/1.0", b"X-After: 1\r\n",
                                               added=harness.ADDED_1_0,
                                               host=b"127.0.0.1:%d" % listener.port)
                self.assertEqual(len(forwarded), len(expected), forwarded[-120:])
                self.assertTrue(forwarded == expected, forwarded[-120:])
                if result.log is not None:
                    self.assertEqual(result.log, [b"proxying " + line[4:-9]])


class RequestLineWatchdog(ReplyCheck):
    """With the short watchdog, a request line that never comes is timed out."""

    def test_silent_or_unfinished_request_line_times_out(self):
        for name, request in [("nothing sent", b""), ("unfinished line", b"GET http://h/ HTT")]:
            with self.subTest(name):
                result = harness.exchange(request, program=harness.SHORT_PROGRAM, timeout=20)
                self.assert_reply(result, TIMEOUT)
                self.assertGreaterEqual(result.seconds, harness.SHORT_IDLE_SECONDS - 0.2)

    def test_release_build_waits_for_a_slow_request_line(self):
        # Well past the short watchdog's limit, the normal build still waits.
        running = harness.Running()
        self.addCleanup(running.close)
        running.send(b"GET ftp://h/")
        time.sleep(harness.SHORT_IDLE_SECONDS + 1)
        self.assertIsNone(running.process.poll())
        running.send(b" HTTP/1.0\r\n")
        output = running.read_until_closed()
        running.shut_write()
        self.assertTrue(harness.error_reply_pattern(*UNKNOWN_TYPE).match(output), output)
        self.assertEqual(running.wait(), 1)


class LingeringClose(ReplyCheck):
    """A client still sending when the reply is written receives all of it."""

    def _flood(self, request, program, megabytes):
        ours, theirs = harness.tcp_pair()
        pair = lambda: (ours, theirs)
        junk = b"X-Filler: " + b"f" * 1000 + b"\r\n"
        sent = threading.Event()

        def send():
            with contextlib.suppress(OSError):
                ours.sendall(request + junk * (megabytes * 1000))
                sent.set()

        running = harness.Running(program, pair=pair)
        self.addCleanup(running.close)
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        output = running.read_until_closed(timeout=20)
        sender.join(20)
        self.assertTrue(sent.is_set(), "the program stopped reading before the client was done")
        running.shut_write()
        return output, running.wait(20)

    def test_error_reply_survives_unread_client_data(self):
        output, status = self._flood(b"GET ftp://h/ HTTP/1.0\r\n", None, 4)
        self.assertTrue(harness.error_reply_pattern(*UNKNOWN_TYPE).match(output), output[:200])
        self.assertEqual(status, 1)

    def test_watchdog_reply_survives_unread_client_data(self):
        stalled = harness.StalledPort()
        self.addCleanup(stalled.close)
        # The head is whole, so the program goes on to connect; the flood is
        # the body, unread while the connection attempt stalls.
        request = (b"PUT http://127.0.0.1:%d/ HTTP/1.0\r\nContent-Length: 100000000\r\n\r\n"
                   % stalled.port)
        output, status = self._flood(request, harness.SHORT_PROGRAM, 1)
        self.assertTrue(harness.error_reply_pattern(*TIMEOUT).match(output), output[:200])
        self.assertEqual(status, 1)


class WatchdogAfterOutput(harness.PeerTest):
    """Once the client has part of a response, an expiry adds nothing to it."""

    def test_nothing_follows_a_partly_written_buffer(self):
        # The origin sends far more than the client takes in (a header block
        # near its 64 KiB limit, then a large body), then stalls; the client
        # reads only once the watchdog has run out, while the program is
        # stuck part way through writing.
        pads = b"".join(b"X-Pad-%03d: %s\r\n" % (i, b"v" * 1000) for i in range(60))
        length = b"Content-Length: 1000000\r\n"
        body = b"b" * 400000
        origin = self.origin([Expect(b"\r\n\r\n"),
                              Send(b"HTTP/1.0 200 OK\r\n" + pads + length + b"\r\n" + body),
                              Pause(harness.SHORT_IDLE_SECONDS * 4)])
        sent = b"HTTP/1.1 200 OK\r\n" + pads + length + harness.DATED_1_0 + b"\r\n" + body
        running = self.running(harness.SHORT_PROGRAM)
        running.send(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % origin.port)
        time.sleep(harness.SHORT_IDLE_SECONDS + 1.0)
        output = harness.without_dates(running.read_until_closed(20))
        running.shut_write()
        self.assertEqual(running.wait(), 1)
        self.assertGreater(len(output), 0)
        self.assertLess(len(output), len(sent), "the stall came before the client read")
        self.assertEqual(output, sent[: len(output)], "relayed bytes torn, or a reply after them")


class ThroughSuperServer(unittest.TestCase):
    def test_curl_with_an_ftp_url_gets_the_unknown_url_type_page(self):
        served = harness.SocketActivated()
        self.addCleanup(served.close)
        done = harness.curl(served.proxy_url, "ftp://example.org/", "-D", "-", seconds=20)
        self.assertTrue(harness.error_reply_pattern(*UNKNOWN_TYPE).match(done.stdout), done.stdout)
        body = harness.curl(served.proxy_url, "ftp://example.org/", seconds=20)
        self.assertEqual(body.stdout, harness.error_page(*UNKNOWN_TYPE))


if __name__ == "__main__":
    unittest.main()
