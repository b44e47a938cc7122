// Copies raw bytes between the client and the origin for a CONNECT request.
#pragma once

#include "origin/connect.h"

/// Announces the tunnel to the client, then relays bytes both ways until
/// both directions have ended.
void run_tunnel(const OriginLink& link);
