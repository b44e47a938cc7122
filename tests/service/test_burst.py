"""The burst itself: it passes through a sound deployment and names every
request that a faulty one refuses or corrupts.

The sound deployment is the program under systemd-socket-activate, as
scripts/serve.sh runs it. The faulty one is a stand-in proxy of the test
that closes some connections unanswered and changes one byte of others.
"""

import shutil
import socket
import unittest

import burst
import harness


class SoundDeployment(unittest.TestCase):
    def test_every_answer_arrives_whole(self):
        if shutil.which("systemd-socket-activate") is None:
            self.skipTest("systemd-socket-activate is not installed (Debian: systemd)")
        activated = harness.SocketActivated()
        self.addCleanup(activated.close)
        for connect in (False, True):
            with self.subTest(connect=connect):
                outcome = burst.burst(("127.0.0.1", activated.port), connect=connect)
                self.assertTrue(outcome, outcome.summary())
                self.assertEqual(outcome.answered, burst.COUNT)


def faulty_proxy(origin_port):
    """Relays GET /burst/N to the origin, but closes the connection of every
    N divisible by 7 unanswered and flips the last byte of every N ending in 3."""

    def serve(connection, record):
        if not harness.recv_until(connection, b"\r\n\r\n", record):
            return
        target = bytes(record).split(b" ", 2)[1]
        index = int(target.rsplit(b"/", 1)[1])
        if index % 7 == 0:
            return
        with socket.create_connection(("127.0.0.1", origin_port), timeout=10) as upstream:
            upstream.sendall(b"GET /burst/%d HTTP/1.0\r\n\r\n" % index)
            answer = harness.read_until_closed(upstream)
        if index % 10 == 3 and len(burst.body_of(index)) > 0:
            answer = answer[:-1] + bytes([answer[-1] ^ 1])
        connection.sendall(answer)

    return serve


class FaultyDeployment(unittest.TestCase):
    def test_each_refusal_and_corruption_is_named(self):
        origin = burst.BurstOrigin()
        self.addCleanup(origin.close)
        proxy = harness.Listener(faulty_proxy(origin.port), backlog=256)
        self.addCleanup(proxy.close)
        count = 100
        outcome = burst.burst(("127.0.0.1", proxy.port), count=count, concurrency=20,
                              origin=origin)
        refused = {index for index in range(count) if index % 7 == 0}
        corrupted = {index for index in range(count)
                     if index % 10 == 3 and index not in refused and burst.body_of(index)}
        self.assertEqual({index for index, _ in outcome.refusals}, refused)
        self.assertEqual({index for index, _ in outcome.failures}, corrupted)
        for _, reason in outcome.failures:
            self.assertIn("differs", reason)
        self.assertEqual(outcome.answered, count - len(refused) - len(corrupted))
        self.assertFalse(outcome)


if __name__ == "__main__":
    unittest.main()
