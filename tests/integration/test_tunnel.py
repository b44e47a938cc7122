"""The CONNECT tunnel end to end.

Real clients (curl, plain HTTP and TLS) go through the program under
systemd-socket-activate; a scripted client and origin check the bytes on
either side exactly, the half-close in both orders and the time limits.
"""

import contextlib
import hashlib
import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

import harness
from harness import (ESTABLISHED, Background, Flood, Pause, Peer, Send, quiet_for,
                     read_until_closed, recv_exact)


def connect_line(port, end=b"\r\n"):
    return b"CONNECT 127.0.0.1:%d HTTP/1.1" % port + end


def send_and_shut(sock, data):
    def work():
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)

    return Background(work)


@contextlib.contextmanager
def tunnel(head=b"Host: x\r\n\r\n", line_end=b"\r\n", program=None, later=None):
    """Starts the program on a socketpair, sends a CONNECT request line to a
    scripted origin with `head` in the same write (then plays the client's
    script `later`, the rest of the head), and yields the running program
    and the accepted origin connection: the program connects once the head
    is whole."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(10)
    running = harness.Running(program)
    origin = None
    try:
        running.send(connect_line(server.getsockname()[1], line_end) + head)
        if later is not None:
            later.play(running.client)
        origin, _ = server.accept()
        origin.settimeout(10)
        yield running, origin
    finally:
        if origin is not None:
            origin.close()
        running.close()
        server.close()


def digest(data):
    return hashlib.sha256(data).hexdigest()


class HeaderBlock(harness.PeerTest):
    """The CONNECT header block is dropped; what follows it is tunnel data."""

    LONG_HEADER = b"X-Long: " + b"a" * (9999 - 9) + b"\r\n"  # one read ends on its CR

    CASES = [  # name, end of the request line, sent with it, the client's script after it
        ("in the request's own write", b"\r\n", b"Host: x\r\nUser-Agent: t\r\n\r\nDATA", []),
        ("sent after a pause", b"\r\n", b"",
         [Pause(0.3), Send(b"Host: x\r\n"), Pause(0.3), Send(b"\r\n"), Pause(0.3), Send(b"DATA")]),
        ("with bare line feeds", b"\n", b"Host: x\n\nDATA", []),
        ("with a line longer than one read", b"\r\n", LONG_HEADER, [Send(b"\r\nDATA")]),
    ]

    def test_only_the_bytes_behind_the_block_reach_the_origin(self):
        for name, line_end, head, later in self.CASES:
            with self.subTest(name), tunnel(head, line_end, later=self.client(later)) as (
                    running, origin):
                self.assertEqual(recv_exact(running.client, len(ESTABLISHED)), ESTABLISHED)
                origin.sendall(b"HELLO")
                self.assertEqual(recv_exact(running.client, 5), b"HELLO")
                running.shut_write()
                self.assertEqual(read_until_closed(origin), b"DATA")
                origin.close()
                self.assertEqual(running.read_until_closed(), b"")
                self.assertEqual(running.wait(), 0)

    def test_the_200_line_waits_for_the_end_of_the_block(self):
        quiet = []

        class Quiet:
            def play(self, peer, sock):
                quiet.append(quiet_for(sock, 0.5))
                return True

        later = self.client([Send(b"Host: x\r\n"), Quiet(), Send(b"\r\n")])
        with tunnel(head=b"", later=later) as (running, origin):
            self.assertEqual(quiet, [True], "200 line before the block's end")
            self.assertEqual(recv_exact(running.client, len(ESTABLISHED)), ESTABLISHED)


def open_tunnel(running):
    """Takes the 200 line off the client's end."""
    assert recv_exact(running.client, len(ESTABLISHED)) == ESTABLISHED


class Relay(unittest.TestCase):
    def test_several_mebibytes_each_way_arrive_intact(self):
        upload = os.urandom(3 << 20)
        download = os.urandom(5 << 20)
        with tunnel() as (running, origin):
            open_tunnel(running)
            senders = [send_and_shut(running.client, upload), send_and_shut(origin, download)]
            at_origin = Background(lambda: read_until_closed(origin, 30))
            at_client = running.read_until_closed(30)
            for sender in senders:
                sender.outcome()
            self.assertEqual(digest(at_origin.outcome()), digest(upload))
            self.assertEqual(digest(at_client), digest(download))
            self.assertEqual(running.wait(), 0)


class HalfClose(unittest.TestCase):
    """An end of stream is passed on; the other direction goes on to its end."""

    def test_client_that_has_sent_its_request_receives_the_whole_answer(self):
        answer = os.urandom(1 << 20)
        for early in (False, True):
            head = b"Host: x\r\n\r\n" + (b"REQUEST" if early else b"")
            with self.subTest("request with the CONNECT" if early else "request in the tunnel"), \
                    tunnel(head) as (running, origin):
                if early:
                    running.shut_write()  # before the 200 line has come
                open_tunnel(running)
                if not early:
                    running.send(b"REQUEST")
                    running.shut_write()
                self.assertEqual(read_until_closed(origin), b"REQUEST")
                time.sleep(0.2)  # the answer is still on its way when the client has finished
                sender = send_and_shut(origin, answer)
                self.assertEqual(running.read_until_closed(), answer)
                sender.outcome()
                self.assertEqual(running.wait(), 0)

    def test_origin_closing_first_delivers_everything_then_the_end(self):
        answer = os.urandom(1 << 20)
        with tunnel() as (running, origin):
            open_tunnel(running)
            origin.sendall(answer)
            origin.close()
            self.assertEqual(running.read_until_closed(), answer)
            running.shut_write()
            self.assertEqual(running.wait(), 0)

    def test_client_may_go_on_sending_after_the_origin_has_finished(self):
        with tunnel() as (running, origin):
            open_tunnel(running)
            origin.sendall(b"GREETING")
            origin.shutdown(socket.SHUT_WR)
            self.assertEqual(running.read_until_closed(), b"GREETING")
            time.sleep(0.2)
            running.send(b"LATE")
            running.shut_write()
            self.assertEqual(read_until_closed(origin), b"LATE")
            self.assertEqual(running.wait(), 0)


class PeerFailures(unittest.TestCase):
    """A peer that goes away or stops reading ends the tunnel with status 0."""

    def flood(self, sock):
        sock.settimeout(20)
        return Background(lambda: Peer([Flood(b"x" * 65536, 64 << 20, seconds=20)]).play(sock))

    def test_origin_that_resets_the_connection_ends_both_directions(self):
        with tunnel() as (running, origin):
            open_tunnel(running)
            origin.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            origin.close()
            # The client is silent: nothing waits for it once the origin has failed.
            self.assertEqual(running.read_until_closed(), b"")
            self.assertEqual(running.wait(), 0)

    def test_client_that_goes_away_while_the_origin_sends(self):
        with tunnel() as (running, origin):
            open_tunnel(running)
            sender = self.flood(origin)
            running.client.close()
            self.assertEqual(running.wait(), 0)
            origin.close()
            sender.outcome()

    def test_origin_that_stops_reading(self):
        with tunnel(program=harness.SHORT_PROGRAM) as (running, origin):
            open_tunnel(running)
            sender = self.flood(running.client)
            self.assertEqual(running.wait(30), 0)
            running.client.close()
            sender.outcome()


class IdleLimit(unittest.TestCase):
    """One wait of the idle limit with nothing to read ends the tunnel, status 1."""

    IDLE = harness.SHORT_IDLE_SECONDS

    def test_silent_sides_get_the_408_reply_after_the_200_line(self):
        with tunnel(program=harness.SHORT_PROGRAM) as (running, origin):
            open_tunnel(running)
            started = time.monotonic()
            reply = running.read_until_closed(self.IDLE + 10)
            self.assertGreater(time.monotonic() - started, self.IDLE - 0.5)
            self.assertTrue(reply.startswith(b"HTTP/1.0 408 Request Timeout\r\n"), reply[:60])
            self.assertIn(b"Request timed out.", reply)
            self.assertEqual(read_until_closed(origin), b"")
            self.assertEqual(running.wait(), 1)

    def test_half_closed_tunnel_is_bounded_too(self):
        with tunnel(program=harness.SHORT_PROGRAM) as (running, origin):
            open_tunnel(running)
            origin.sendall(b"BYE")
            origin.shutdown(socket.SHUT_WR)
            self.assertEqual(running.read_until_closed(), b"BYE")  # no reply after the end
            self.assertEqual(running.wait(self.IDLE + 10), 1)

    def test_bytes_within_every_wait_keep_it_open_past_the_limit(self):
        with tunnel(program=harness.SHORT_PROGRAM) as (running, origin):
            open_tunnel(running)
            pieces = [b"%d" % i for i in range(5)]
            for piece in pieces:  # 5 x 0.7 s: well past one limit, well within each wait
                running.send(piece)
                time.sleep(self.IDLE * 0.35)
            running.shut_write()
            self.assertEqual(read_until_closed(origin), b"".join(pieces))
            origin.close()
            self.assertEqual(running.read_until_closed(), b"")
            self.assertEqual(running.wait(), 0)


class Refused(harness.ReplyCheck):
    def test_lower_case_connect_is_no_tunnel(self):
        result = harness.exchange(b"connect 127.0.0.1:443 HTTP/1.1\r\n\r\n")
        self.assertNotIn(b"200 Connection established", result.output)
        self.assert_reply(result, harness.BAD_LINE)


class RealClients(unittest.TestCase):
    """curl through the program as the README runs it."""

    @classmethod
    def setUpClass(cls):
        harness.require("curl", "openssl")
        cls.directory = tempfile.mkdtemp(prefix="wickerferry-tunnel-")
        cls.addClassCleanup(shutil.rmtree, cls.directory, True)
        cls.answer = os.urandom(1_500_000)
        cls.proxy = harness.SocketActivated()
        cls.addClassCleanup(cls.proxy.close)

    def origin(self, tls=False):
        origin = harness.WebOrigin(self.directory, tls)
        self.addCleanup(origin.close)
        origin.put_file("file", self.answer)
        return origin

    def curl(self, url, *options):
        """POSTs an upload through a tunnel; the answer's body. The origin
        must have received the upload whole."""
        upload = os.urandom(700_000)
        upload_path = os.path.join(self.directory, "upload")
        output_path = os.path.join(self.directory, "output")
        with open(upload_path, "wb") as file:
            file.write(upload)
        done = harness.curl(self.proxy.proxy_url, url, "--data-binary", "@" + upload_path,
                            "-D", "-", "-o", output_path, "-w", "connect=%{http_connect}\n",
                            *options)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(output_path, "rb") as file:
            body = file.read()
        self.assertIn(b"connect=200", done.stdout)
        self.assertIn(b"X-Body-Sha256: " + digest(upload).encode(), done.stdout)
        return body

    def test_plain_http_through_a_tunnel(self):
        origin = self.origin()
        body = self.curl(origin.url("/file"), "-p")
        self.assertEqual(digest(body), digest(self.answer))
        # The CONNECT request's own header lines never reach the origin.
        self.assertTrue(origin.heads[0].startswith(b"POST /file HTTP/1.1\r\n"), origin.heads[0])

    def test_https(self):
        origin = self.origin(tls=True)
        body = self.curl(origin.url("/file"))
        self.assertEqual(digest(body), digest(self.answer))


if __name__ == "__main__":
    unittest.main()
