"""The program run by hand, on files in place of the client connection.

Large bodies and tunnels move from socket to socket inside the kernel
(splice). A file opened for appending cannot take spliced bytes: whatever
was already taken from the origin must still reach it, whole and in order.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import Send, answer

BODY = os.urandom(3 << 20)  # several times what one splice moves


def answer_with(head):
    """An origin's script: it reads the request head, sends `head` and BODY,
    and closes; with no head (a tunnel), it sends BODY at once."""
    return [Send(BODY)] if head is None else answer(head, BODY)


LENGTH = b"Content-Length: %d\r\n" % len(BODY)
LENGTH_HEAD = b"HTTP/1.0 200 OK\r\n" + LENGTH + b"\r\n"
UNTIL_END_HEAD = b"HTTP/1.0 200 OK\r\n\r\n"
# The status line as the client gets it.
RELAYED = b"HTTP/1.1 200 OK\r\n"

# name, request (origin port filled in), origin's head (None: a raw tunnel), expected output
CASES = [
    ("tunnel", b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n", None,
     harness.ESTABLISHED + BODY),
    ("body of known length", b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n", LENGTH_HEAD,
     RELAYED + LENGTH + harness.DATED_1_0 + b"\r\n" + BODY),
    ("body up to the origin's end", b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n", UNTIL_END_HEAD,
     RELAYED + harness.DATED_1_0 + b"\r\n" + BODY),
]


class OutputFile(harness.PeerTest):
    def run_case(self, request, head, flags):
        origin = self.origin(answer_with(head))
        directory = tempfile.mkdtemp(prefix="wickerferry-by-hand-")
        self.addCleanup(shutil.rmtree, directory, True)
        request_path = os.path.join(directory, "request")
        output_path = os.path.join(directory, "output")
        with open(request_path, "wb") as out:
            out.write(request % origin.port)
        output = os.open(output_path, os.O_WRONLY | os.O_CREAT | flags, 0o600)
        try:
            with open(request_path, "rb") as source:
                done = subprocess.run([harness.PROGRAM], stdin=source, stdout=output,
                                      stderr=subprocess.PIPE, timeout=30)
        finally:
            os.close(output)
        with open(output_path, "rb") as result:
            return done.returncode, harness.without_dates(result.read())

    def test_every_byte_reaches_the_file(self):
        for name, request, head, expected in CASES:
            for mode, flags in (("written", os.O_TRUNC), ("appended", os.O_APPEND)):
                with self.subTest(case=name, file=mode):
                    status, output = self.run_case(request, head, flags)
                    self.assertEqual(status, 0)
                    self.assertEqual(len(output), len(expected))
                    self.assertTrue(output == expected, "the output differs from the origin's")


if __name__ == "__main__":
    unittest.main()
