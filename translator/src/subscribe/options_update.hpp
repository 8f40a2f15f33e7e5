#pragma once
// A client's text message: `{"type":"options_update","payload":{...}}` replaces the filters it
// names; anything else is not for the endpoint and is ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwell/subscribe/subscribe_query.hpp"

namespace tarnwell::subscribe {

// The filters an options_update names. Consumer libraries send only what changed, or null for
// what they leave alone: an absent or null key keeps the client's value, an empty list means all.
struct OptionsUpdate {
  std::optional<std::vector<std::string>> wanted_collections;
  std::optional<std::vector<std::string>> wanted_dids;
  std::optional<std::uint64_t> max_message_size_bytes;  // 0: no limit
};

SubscribeOptions apply(const SubscribeOptions& current, const OptionsUpdate& update);

struct IgnoredMessage {};
struct MalformedUpdate {
  std::string reason;  // for the 1008 close
};
using ClientText = std::variant<OptionsUpdate, IgnoredMessage, MalformedUpdate>;

// A negative maxMessageSizeBytes counts as 0, as in the query.
ClientText read_client_text(std::string_view text);

}  // namespace tarnwell::subscribe
