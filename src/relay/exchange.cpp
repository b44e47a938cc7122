#include "relay/exchange.h"

void relay_http_exchange(const ProxyRequest& /*request*/, const OriginLink& /*link*/) {}
