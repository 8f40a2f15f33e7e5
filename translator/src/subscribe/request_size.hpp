#pragma once
// The largest upgrade request the endpoint reads: the request line and headers of a query at the
// protocol's limits as consumer libraries write it, every list in the URL, `:` and `*`
// percent-encoded as URL encoders (URLSearchParams, urlencode, url.Values) write them.

#include <cstddef>

#include "tarnwell/subscribe/subscribe_query.hpp"

namespace tarnwell::subscribe::request_size {

// `wantedDids=did%3Aplc%3A` and 24 base32 characters and `&`: the did:plc of nearly every
// account (a did:web is usually shorter).
inline constexpr std::size_t kDidParameter = 11 + 12 + 24 + 1;
// `wantedCollections=`, an NSID prefix of the longest length allowed (317 bytes) with its `*`
// written `%2A`, and `&`.
inline constexpr std::size_t kCollectionParameter = 18 + 317 + 2 + 1;
// `cursor=` with 19 digits, `maxMessageSizeBytes=` with 20, `requireHello=false`,
// `compress=false`, their `&`s; `GET /subscribe?` and ` HTTP/1.1` with its CRLF.
inline constexpr std::size_t kOtherParameters = 27 + 41 + 19 + 14 + 15 + 11;
// Host, the WebSocket headers, User-Agent, Origin, cookies, a proxy's X-Forwarded-*: what nginx
// takes in one header buffer.
inline constexpr std::size_t kHeaders = 8 * 1024;

inline constexpr std::size_t kWorstCase = kMaxWantedDids * kDidParameter +
                                          kMaxWantedCollections * kCollectionParameter +
                                          kOtherParameters + kHeaders;  // 522,119 bytes

// The request line and headers; past it the request is refused with 431.
inline constexpr std::size_t kMaxRequestBytes = 512 * 1024;
static_assert(kMaxRequestBytes >= kWorstCase);

}  // namespace tarnwell::subscribe::request_size
