#pragma once
// One upstream connection from the handshake to its end: every binary message is decoded,
// counted, filtered by collection and published in order, and the cursor file follows the stream.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "fanout/collection_filter.hpp"
#include "fanout/event_ring.hpp"
#include "nats/nats_publisher.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

using fanout::make_wanted_set;
using fanout::WantedSet;

// How one connection ended.
struct ConnectionEnd {
  // Ok when the relay ended the stream in an orderly way (close frame, #error frame, end of
  // stream) or a pong could not be sent; an error when connecting or a receive failed, or the
  // relay fell silent.
  Result<void, Error> result;
  bool delivered = false;                  // at least one frame was taken in
  std::optional<std::string> relay_error;  // the `error` of the #error frame that ended it
};

// What every connection of the upstream task shares.
struct ConnectionSettings {
  std::filesystem::path cursor_path;
  WantedSet wanted_set;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t upstream_timeout_secs = 30;  // 0 waits for the relay forever
  nats::NatsPublisher* nats = nullptr;       // the stream's publisher; none without the sink
};

// Every end after the handshake writes the latest seq taken in: each frame was fully published
// before the next was read, so resuming from it skips nothing. With `settings.nats` every frame
// is also offered to the stream in relay order, and the cursor names the stream's watermark
// instead.
boost::asio::awaitable<ConnectionEnd> run_connection(std::string url,
                                                     const ConnectionSettings& settings,
                                                     EventRing::Sender& sender);

}  // namespace tarnwell::upstream
