"""What the program writes itself: the lines it adds to each header block,
the tunnel's 200 line, and its error replies (the table of them, the page
each one carries, a pattern for the whole reply, and the check a test makes
of it)."""

import collections
import re
import unittest

# The lines the program adds at the end of each header block it relays
# from an HTTP/1.1 peer.
VIA = b"Via: 1.1 wickerferry\r\n"
ADDED = VIA + b"Connection: close\r\n"
# ... and at the end of a response head that came without a Date, the Date
# of its relaying written as DATE (see without_dates).
DATED = b"Date: DATE\r\n" + ADDED
# ... and at the end of a relayed interim (1xx) head: no Connection line,
# the final head follows.
DATED_INTERIM = b"Date: DATE\r\n" + VIA
# The same from an HTTP/1.0 peer: after a 1.0 client's request head, or a
# 1.0 origin's response head.
VIA_1_0 = b"Via: 1.0 wickerferry\r\n"
ADDED_1_0 = VIA_1_0 + b"Connection: close\r\n"
DATED_1_0 = b"Date: DATE\r\n" + ADDED_1_0
# The answer to a CONNECT request once the origin is connected.
ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"

Reply = collections.namedtuple("Reply", "status title text")

NO_REQUEST = Reply(400, "Bad Request", "No request found.")
BAD_LINE = Reply(400, "Bad Request", "Can't parse request.")
UNKNOWN_TYPE = Reply(400, "Bad Request", "Unknown URL type.")
BAD_URL = Reply(400, "Bad Request", "Can't parse URL.")
BAD_HEADER = Reply(400, "Bad Request", "Malformed request header.")
UNKNOWN_HOST = Reply(404, "Not Found", "Unknown host.")
TIMEOUT = Reply(408, "Request Timeout", "Request timed out.")
TOO_LONG = Reply(414, "URI Too Long", "Request line too long.")
HEADER_TOO_LONG = Reply(431, "Request Header Fields Too Large", "Request header too long.")
NO_SOCKET = Reply(500, "Internal Error", "Couldn't create socket.")
BAD_RESPONSE = Reply(502, "Bad Gateway", "Malformed response from the origin.")
NO_RESPONSE = Reply(502, "Bad Gateway", "No response from the origin.")
REFUSED = Reply(503, "Service Unavailable", "Connection refused.")
ORIGIN_TIMEOUT = Reply(504, "Gateway Timeout", "Origin timed out.")
VERSION_NOT_SUPPORTED = Reply(505, "HTTP Version Not Supported", "HTTP version not supported.")
LOOP = Reply(508, "Loop Detected", "A request may not go through this proxy to itself.")

# Every reply the program gives.
REPLIES = (NO_REQUEST, BAD_LINE, UNKNOWN_TYPE, BAD_URL, UNKNOWN_HOST, TIMEOUT, TOO_LONG,
           NO_SOCKET, NO_RESPONSE, REFUSED, BAD_HEADER, HEADER_TOO_LONG, BAD_RESPONSE,
           ORIGIN_TIMEOUT, VERSION_NOT_SUPPORTED, LOOP)

# The error page around its text, as the program fills it.
HOME_PAGE_URL = "http://wickerferry.example/software/wickerferry/"
ERROR_PAGE_HEAD = (
    '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" '
    '"http://www.w3.org/TR/html4/loose.dtd">\n'
    "<html>\n"
    "  <head>\n"
    '    <meta http-equiv="Content-type" content="text/html;charset=UTF-8">\n'
    "    <title>%d %s</title>\n"
    "  </head>\n"
    '  <body bgcolor="#cc9999" text="#000000" link="#2020ff" vlink="#4040cc">\n'
    "    <h4>%d %s</h4>\n"
    "\n"
)
ERROR_PAGE_FOOT = (
    "    <hr>\n"
    '    <address><a href="%s">%s</a></address>\n'
    "  </body>\n"
    "</html>\n"
)
REPLY_DATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d{4} \d\d:\d\d:\d\d GMT"
)


DATE_LINE = re.compile(rb"Date: " + REPLY_DATE.pattern + rb"\r\n")


def without_dates(data):
    """`data` with the value of every Date line written as DATE: the one the
    program adds holds the second it relayed the head."""
    return DATE_LINE.sub(b"Date: DATE\r\n", data)


def error_page(status, title, text):
    """The page of an error reply, after its headers."""
    head = ERROR_PAGE_HEAD % (status, title, status, title)
    foot = ERROR_PAGE_FOOT % (HOME_PAGE_URL, "wickerferry")
    return (head + text + "\n\n" + foot).encode()


def error_reply_pattern(status, title, text):
    """A regular expression for the whole error reply; group 1 is the Date."""
    headers = (
        b"HTTP/1.0 %d %s\r\nServer: wickerferry\r\nDate: " % (status, title.encode())
    )
    rest = b"\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + error_page(
        status, title, text
    )
    return re.compile(
        re.escape(headers) + b"(" + REPLY_DATE.pattern + b")" + re.escape(rest) + b"\\Z", re.S
    )


class ReplyCheck(unittest.TestCase):
    def assert_reply(self, result, reply, logged_url=None):
        """The whole output of `result` (an exchange) is `reply`, the exit
        status 1, and the log, where it was read, holds the request line's
        URL (str or bytes), or nothing when `logged_url` is None."""
        match = error_reply_pattern(*reply).match(result.output)
        self.assertIsNotNone(match, "not the %d %s reply: %r"
                             % (reply.status, reply.text, result.output[:400]))
        self.assertEqual(result.status, 1)
        if result.log is not None:
            if isinstance(logged_url, str):
                logged_url = logged_url.encode()
            expected = [] if logged_url is None else [b"proxying " + logged_url]
            self.assertEqual(result.log, expected)
        return match
