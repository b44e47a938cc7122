#include "relay/tunnel.h"

void run_tunnel(const OriginLink& /*link*/) {}
