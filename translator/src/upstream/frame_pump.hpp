#pragma once
// One upstream connection from the handshake to its end: every binary message is decoded,
// counted, filtered by collection and published in order, and the cursor file follows the stream.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "jetstream_channel.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Collections whose commit events are forwarded, compared byte for byte; empty forwards all.
using WantedSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

WantedSet make_wanted_set(const std::vector<std::string>& wanted_collections);

// Returns normally when the relay ends the stream in an orderly way (close frame, #error frame,
// end of stream) or a pong cannot be sent; returns an error when connecting or a receive fails.
// Only an orderly end writes the final cursor.
boost::asio::awaitable<Result<void, Error>> run_connection(std::string url,
                                                           std::filesystem::path cursor_path,
                                                           const WantedSet& wanted_set,
                                                           JetstreamChannel::Sender& sender,
                                                           std::uint64_t cursor_flush_secs);

}  // namespace tarnwell::upstream
