"""The black-box test harness of wickerferry.

    processes  the program by hand on a connection of the test, under the
               socket activator, and the start/wait/stop helpers
    peer       the scripted peer (origin or client), its steps and transcript
    rows       the black-box table: Row, its client actions and checks, and
               RowTest, which runs rows
    reads      bounded reads
    origin     http.server as origin (optionally TLS), the certificate, curl
    replies    the table of error replies and their pattern checks
    devlog     the /dev/log listener

Every test imports from here; the modules are split by job only.
"""

from .devlog import (UNSHARE, SYSLOG_LINE, LogDrain, Syslog, require_syslog, stalled_resolver,
                     wrap_with_syslog)
from .origin import WebOrigin, certificate, curl, curl_environment, require
from .peer import (Expect, Flood, Hold, Listener, Origin, Pause, Peer, PeerTest, Reset, Send,
                   ShutWrite, Trickle)
from .processes import (BUILD_DIR, PROGRAM, SHORT_IDLE_SECONDS, SHORT_PROGRAM, SOURCE_DIR,
                        Background, Result, Running, SocketActivated, StalledPort, exchange,
                        free_port, stop_process, tcp_pair, wait_listening, wait_until)
from .reads import RESET, quiet_for, read_for, read_until_closed, recv_exact, recv_until
from .replies import (ADDED, ADDED_1_0, BAD_HEADER, BAD_LINE, BAD_RESPONSE, BAD_URL, DATED,
                      DATED_1_0, DATED_INTERIM, ERROR_PAGE_FOOT, ERROR_PAGE_HEAD, ESTABLISHED,
                      HEADER_TOO_LONG, HOME_PAGE_URL, LOOP, NO_REQUEST, NO_RESPONSE, NO_SOCKET,
                      ORIGIN_TIMEOUT, REFUSED, REPLIES, REPLY_DATE, TIMEOUT, TOO_LONG,
                      UNKNOWN_HOST, UNKNOWN_TYPE, VERSION_NOT_SUPPORTED, VIA, VIA_1_0, Reply,
                      ReplyCheck, error_page, error_reply_pattern, without_dates)
from .rows import (NEVER_CONNECTED, READS, Client, ClosesAfter, Reads, ReadsAll, ReadsSlowly, Row,
                   RowRun, RowTest, Sends, Stalls, Trickles, answer, ends_with, exactly,
                   origin_head, starts_with, then_only, then_reply)

# What "from harness import ..." and "harness.NAME" offer.
__all__ = [
    "UNSHARE", "SYSLOG_LINE", "LogDrain", "Syslog", "require_syslog", "stalled_resolver",
    "wrap_with_syslog",
    "WebOrigin", "certificate", "curl", "curl_environment", "require",
    "Expect", "Flood", "Hold", "Listener", "Origin", "Pause", "Peer", "PeerTest", "Reset", "Send",
    "ShutWrite", "Trickle",
    "BUILD_DIR", "PROGRAM", "SHORT_IDLE_SECONDS", "SHORT_PROGRAM", "SOURCE_DIR", "Background",
    "Result", "Running", "SocketActivated", "StalledPort", "exchange", "free_port",
    "stop_process", "tcp_pair", "wait_listening", "wait_until",
    "RESET", "quiet_for", "read_for", "read_until_closed", "recv_exact", "recv_until",
    "ADDED", "ADDED_1_0", "BAD_HEADER", "BAD_LINE", "BAD_RESPONSE", "BAD_URL", "DATED",
    "DATED_1_0", "DATED_INTERIM", "ERROR_PAGE_FOOT", "ERROR_PAGE_HEAD", "ESTABLISHED",
    "HEADER_TOO_LONG", "HOME_PAGE_URL", "LOOP", "NO_REQUEST", "NO_RESPONSE", "NO_SOCKET",
    "ORIGIN_TIMEOUT", "REFUSED", "REPLIES", "REPLY_DATE", "TIMEOUT", "TOO_LONG", "UNKNOWN_HOST",
    "UNKNOWN_TYPE", "VERSION_NOT_SUPPORTED", "VIA", "VIA_1_0", "Reply", "ReplyCheck", "error_page",
    "error_reply_pattern", "without_dates",
    "NEVER_CONNECTED", "READS", "Client", "ClosesAfter", "Reads", "ReadsAll", "ReadsSlowly", "Row",
    "RowRun", "RowTest", "Sends", "Stalls", "Trickles", "answer", "ends_with", "exactly",
    "origin_head", "starts_with", "then_only", "then_reply",
]
