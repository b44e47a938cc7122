#!/bin/sh
# Builds wickerferry if needed and serves it the way it is meant to run: one
# process per connection, started by a super-server with the connection on
# standard input and output. WICKERFERRY_LISTEN changes the address:
# a numeric IPv4 address or a bracketed IPv6 one, a colon and a port, as
# 127.0.0.1:3128 or [::1]:3128.
#
# The program logs each request to /dev/log. Where nothing listens there (no
# journald, no syslog daemon), this script, run as root, gives the program a
# /dev/log of its own in a private mount namespace and prints each line on
# its standard error; WICKERFERRY_SHOW_LOG=yes does that everywhere.
# WICKERFERRY_PROGRAM=PATH serves that build instead of building build/.
set -eu
cd "$(dirname "$0")/.."
listen=${WICKERFERRY_LISTEN:-127.0.0.1:3128}

# Fails here, before building, where the address is not one or cannot be
# listened on (bound the way systemd-socket-activate binds it).
python3 - "$listen" <<'PY'
import ipaddress, socket, sys
text = sys.argv[1]
accepted = ("WICKERFERRY_LISTEN is ADDRESS:PORT: a numeric IPv4 address or a bracketed "
            "IPv6 one, and a port from 1 to 65535, as 127.0.0.1:3128 or [::1]:3128")
host, colon, port = text.rpartition(":")
if host.startswith("[") and host.endswith("]"):
    host, family = host[1:], socket.AF_INET6
else:
    family = socket.AF_INET
try:
    address = ipaddress.ip_address(host)
    if "%" in host or (address.version == 6) != (family == socket.AF_INET6):
        raise ValueError
    if not (colon and port.isascii() and port.isdigit() and 1 <= int(port) <= 65535):
        raise ValueError
except ValueError:
    sys.exit("serve.sh: %r is no address to listen on.\n%s." % (text, accepted))
try:
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((host, int(port)))
except OSError as error:
    sys.exit("serve.sh: cannot listen on %s: %s\n"
             "Stop what listens there, or set WICKERFERRY_LISTEN=ADDRESS:PORT."
             % (text, error.strerror or error))
PY

program=${WICKERFERRY_PROGRAM:-}
if [ -z "$program" ]; then
    if [ ! -f build/CMakeCache.txt ]; then
        cmake --preset default >/dev/null
    fi
    cmake --build build --target wickerferry >/dev/null
    program=$PWD/build/wickerferry
fi

# A client's address for the banner: every address is reached on loopback.
host=${listen%:*}
port=${listen##*:}
case $host in
0.0.0.0) client=127.0.0.1:$port ;;
\[::\]) client=[::1]:$port ;;
*) client=$listen ;;
esac

# Does anything take datagrams on /dev/log?
logged=no
if [ "${WICKERFERRY_SHOW_LOG:-}" != yes ] && python3 -c '
import socket, sys
with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as probe:
    probe.connect("/dev/log")' 2>/dev/null; then
    logged=yes
fi
show=no
if [ "$logged" = no ]; then
    if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
        show=yes
    fi
fi

cat <<MSG
wickerferry is serving on $listen (systemd-socket-activate, one process per connection).
Try it with a local origin, in another terminal:
    python3 -m http.server --bind 127.0.0.1 8000 &
    curl -x http://$client http://127.0.0.1:8000/
MSG
if [ "$show" = yes ]; then
    echo "Each request's log line is printed here, as \"log: ...\"."
elif [ "$logged" = yes ]; then
    echo "Each request's log line goes to /dev/log: journalctl -f -t wickerferry, or the syslog daemon's file."
else
    echo "Nothing takes the log lines on /dev/log here: run this as root to see them printed, or start a syslog daemon."
fi
echo "Press Ctrl-C to stop."

serve() {
    exec systemd-socket-activate --inetd --accept --listen="$listen" "$program"
}
if [ "$show" = no ]; then
    serve
fi

# A private /dev/log: a socket of this script's, bound over the path in a
# mount namespace of its own, drained by a reader that prints each line.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/log" <<'PY' &
import os, re, socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
os.close(0)
while True:
    data = listener.recv(1 << 16).decode(errors="replace").rstrip("\n")
    # <PRI>Mmm dd hh:mm:ss ident[pid]: message, printed without the priority.
    print("log: " + re.sub(r"^<\d+>", "", data), file=sys.stderr, flush=True)
PY
reader=$!
trap 'kill "$reader" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
tries=0
while [ ! -S "$work/log" ] && [ "$tries" -lt 100 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
# The namespace's /dev: the usual character devices and that socket as log.
status=0
unshare -m --propagation private sh -c '
    set -e
    mkdir "$2/host-dev"
    mount --bind /dev "$2/host-dev"
    mount -t tmpfs -o mode=755 tmpfs /dev
    for node in null zero full random urandom tty; do
        touch "/dev/$node"
        mount --bind "$2/host-dev/$node" "/dev/$node"
    done
    ln -s "$1" /dev/log
    shift 2
    exec "$@"' sh "$work/log" "$work" systemd-socket-activate --inetd --accept --listen="$listen" \
    "$program" || status=$?
exit "$status"
