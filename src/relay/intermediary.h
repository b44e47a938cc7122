// What the proxy says of itself in the messages it relays: the rules of each
// head of an exchange (relay/head.h) as the request sets them, the version
// it forwards the request in, and its own answer to a TRACE or OPTIONS
// request whose Max-Forwards has reached 0 (RFC 9110 §7.6.2).
#pragma once

#include "front/request.h"
#include "io/stream.h"
#include "relay/head.h"

#include <cstddef>

/// "HTTP/1.0" for an HTTP/1.0 client, else "HTTP/1.1": the lesser of the
/// client's version and the proxy's own (RFC 9110 §2.5).
const char* forwarded_protocol(const ProxyRequest& request);

/// Writes the Host value of the request's target into `out`: the host,
/// bracketed when it is an IPv6 literal, then ":port" unless the port is 80.
/// `out` holds kLineMax + 8 bytes.
void format_host(const ProxyRequest& request, char* out);

/// The rules for the request's header block. Its Host value is kept until
/// the next call.
HeadRules request_head_rules(const ProxyRequest& request);

/// The rules for the next response head, with the Date of now for a head
/// that has none.
HeadRules response_head_rules(const ProxyRequest& request);

HeadRules trailer_rules();

/// Answers a TRACE request with its own head (`block`, normalized by
/// rewrite_head, Proxy-Authorization and Cookie masked) as message/http, or
/// an OPTIONS request with the methods the proxy relays. Nothing is
/// forwarded: the exchange is over.
void answer_max_forwards(Peer& client, const ProxyRequest& request, const char* block,
                         std::size_t length);
