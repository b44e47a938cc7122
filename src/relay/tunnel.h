// Copies raw bytes between the client and the origin for a CONNECT request.
// An end of stream from one side is passed on to the other as an end of
// stream, and the other direction goes on until it ends too.
#pragma once

#include "io/stream.h"

/// Announces the tunnel with the 200 line, then relays bytes both ways (the
/// client's first ones may wait in its stream already) until both
/// directions have ended, or until a read or write fails, or a write makes
/// no progress for kIdleSeconds. Ends the process with the 408 reply when
/// both sides stay silent for kIdleSeconds.
void run_tunnel(Peer& client, Peer& origin);
