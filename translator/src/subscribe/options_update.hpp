#pragma once
// A client's text message: `{"type":"options_update","payload":{...}}` replaces its filters;
// anything else is not for the endpoint and is ignored.

#include <string>
#include <string_view>
#include <variant>

#include "tarnwell/subscribe/subscribe_query.hpp"

namespace tarnwell::subscribe {

struct IgnoredMessage {};
struct MalformedUpdate {
  std::string reason;  // for the 1008 close
};
using ClientText = std::variant<SubscribeOptions, IgnoredMessage, MalformedUpdate>;

// Absent fields of the payload mean no filter (all collections, all DIDs, no size limit).
ClientText read_client_text(std::string_view text);

}  // namespace tarnwell::subscribe
