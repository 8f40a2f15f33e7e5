#include "upstream/delivery_reply.hpp"

#include <array>
#include <charconv>

namespace tarnwell::upstream {
namespace {

constexpr std::string_view kAckPrefix = "$JS.ACK.";
// The longest form has 12 tokens; one more tells a longer subject from it.
constexpr std::size_t kMostTokens = 13;

std::optional<std::uint64_t> reply_number(std::string_view token) {
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token.empty() || parsed.ec != std::errc() || parsed.ptr != token.data() + token.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Delivery> parse_delivery_reply(std::string_view reply) {
  if (!reply.starts_with(kAckPrefix)) return std::nullopt;
  std::array<std::string_view, kMostTokens> tokens;
  std::size_t count = 0;
  std::size_t from = 0;
  // One pass over a subject of some 80 bytes: a find() per token costs a call each.
  for (std::size_t at = 0; at <= reply.size(); ++at) {
    if (at < reply.size() && reply[at] != '.') continue;
    if (count == tokens.size()) return std::nullopt;
    tokens[count++] = reply.substr(from, at - from);
    from = at + 1;
  }
  // Without a domain: 9 tokens, the stream's name third. With one: 11 or 12, the stream fifth.
  std::size_t stream_at = 0;
  if (count == 9) {
    stream_at = 2;
  } else if (count == 11 || count == 12) {
    stream_at = 4;
  } else {
    return std::nullopt;
  }
  const auto stream_seq = reply_number(tokens[stream_at + 3]);
  const auto pending = reply_number(tokens[stream_at + 6]);
  if (!stream_seq || !pending || tokens[stream_at].empty()) return std::nullopt;
  return Delivery{*stream_seq, *pending};
}

}  // namespace tarnwell::upstream
