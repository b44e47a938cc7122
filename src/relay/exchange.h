// Carries one HTTP exchange between the client and the origin.
#pragma once

#include "front/request.h"
#include "origin/connect.h"

/// Forwards the request to the origin and relays its response to the client.
void relay_http_exchange(const ProxyRequest& request, const OriginLink& link);
