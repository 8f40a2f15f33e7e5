#pragma once
// What a subscribe client asks for, from the query string of its `GET /subscribe` and from its
// `options_update` messages: the collections and DIDs it wants, where it starts, and the largest
// message it takes. Malformed or over-limit values are refused with a one-line reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwell/result.hpp"

namespace tarnwell::subscribe {

inline constexpr std::size_t kMaxWantedCollections = 100;
inline constexpr std::size_t kMaxWantedDids = 10'000;

struct SubscribeOptions {
  std::vector<std::string> wanted_collections;  // NSIDs, or prefixes ending in `.*`; none: all
  std::vector<std::string> wanted_dids;         // none: all
  std::uint64_t max_message_size_bytes = 0;     // 0: no limit
};

struct SubscribeQuery {
  SubscribeOptions options;
  std::optional<std::int64_t> cursor;  // microseconds since the Unix epoch
  bool require_hello = false;
};

// An NSID (`app.bsky.feed.post`) or an NSID prefix ending in `.*` (`app.bsky.feed.*`).
bool is_collection_pattern(std::string_view text);
// `did:<method>:<identifier>`, as the DID syntax allows.
bool is_did(std::string_view text);

// Checks the lists' sizes and every entry; the reason names the list and quotes the bad entry.
Result<void, std::string> check_options(const SubscribeOptions& options);

// The query string after `?` (without it). Unknown parameters are ignored; list parameters are
// repeated (`wantedCollections=a&wantedCollections=b`); a repeated single value keeps the last.
Result<SubscribeQuery, std::string> parse_subscribe_query(std::string_view query);

}  // namespace tarnwell::subscribe
