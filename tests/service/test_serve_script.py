"""scripts/serve.sh refuses an address it cannot listen on, before it builds
anything or prints its banner."""

import contextlib
import os
import socket
import subprocess
import unittest

import harness

SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts/serve.sh")


class UnusableAddress(unittest.TestCase):
    def test_fails_clearly_without_a_banner(self):
        with contextlib.closing(socket.socket()) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            cases = (
                ("taken", "127.0.0.1:%d" % taken.getsockname()[1], "Address already in use"),
                ("not of this machine", "192.0.2.1:3128", "Cannot assign requested address"),
            )
            for name, address, reason in cases:
                with self.subTest(name):
                    done = subprocess.run(["sh", SCRIPT], capture_output=True, text=True,
                                          timeout=60,
                                          env=dict(os.environ, WICKERFERRY_LISTEN=address))
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, "")
                    self.assertIn("cannot listen on %s: %s" % (address, reason), done.stderr)


if __name__ == "__main__":
    unittest.main()
