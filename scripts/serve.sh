#!/bin/sh
# Builds wickerferry if needed and serves it the way it is meant to run: one
# process per connection, started by a super-server with the connection on
# standard input and output. WICKERFERRY_LISTEN changes the address.
set -eu
cd "$(dirname "$0")/.."
listen=${WICKERFERRY_LISTEN:-127.0.0.1:3128}

if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset default >/dev/null
fi
cmake --build build --target wickerferry >/dev/null

cat <<MSG
wickerferry is serving on $listen (systemd-socket-activate, one process per connection).
Try:
    curl -x http://$listen http://example.org/
    curl -x http://$listen https://example.org/
Press Ctrl-C to stop.
MSG
exec systemd-socket-activate --inetd --accept --listen="$listen" "$PWD/build/wickerferry"
