#!/bin/sh
# Builds wickerferry if needed and serves it the way it is meant to run: one
# process per connection, started by a super-server with the connection on
# standard input and output. WICKERFERRY_LISTEN changes the address.
set -eu
cd "$(dirname "$0")/.."
listen=${WICKERFERRY_LISTEN:-127.0.0.1:3128}

# Fails here, before building, where the address cannot be listened on
# (bound the way systemd-socket-activate binds it).
python3 - "$listen" <<'PY'
import socket, sys
text = sys.argv[1]
host, _, port = text.rpartition(":")
host = host.strip("[]") or "::"
family = socket.AF_INET6 if ":" in host else socket.AF_INET
try:
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((host, int(port)))
except (OSError, ValueError) as error:
    reason = error.strerror if isinstance(error, OSError) and error.strerror else error
    sys.exit("serve.sh: cannot listen on %s: %s\n"
             "Stop what listens there, or set WICKERFERRY_LISTEN=ADDRESS:PORT." % (text, reason))
PY

if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset default >/dev/null
fi
cmake --build build --target wickerferry >/dev/null

cat <<MSG
wickerferry is serving on $listen (systemd-socket-activate, one process per connection).
Try it with a local origin, in another terminal:
    python3 -m http.server --bind 127.0.0.1 8000 &
    curl -x http://$listen http://127.0.0.1:8000/
Press Ctrl-C to stop.
MSG
exec systemd-socket-activate --inetd --accept --listen="$listen" "$PWD/build/wickerferry"
