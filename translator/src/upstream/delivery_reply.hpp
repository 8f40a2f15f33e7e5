#pragma once
// What a JetStream delivery's reply subject says about the message: its stream sequence and how
// many messages the consumer still holds after it. Read straight from the subject, without the
// client's metadata parse and its allocations, as the edge does it once per message.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwell::upstream {

struct Delivery {
  std::uint64_t stream_seq = 0;
  std::uint64_t pending = 0;
};

// `$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>`, or the
// form with a domain and an account hash after `$JS.ACK.` and a random token at the end; nullopt
// for anything else.
std::optional<Delivery> parse_delivery_reply(std::string_view reply);

}  // namespace tarnwell::upstream
