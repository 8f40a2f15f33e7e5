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

#include "common/error.hpp"
#include "fanout/collection_filter.hpp"
#include "fanout/jetstream_channel.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

using fanout::make_wanted_set;
using fanout::WantedSet;

// Returns normally when the relay ends the stream in an orderly way (close frame, #error frame,
// end of stream) or a pong cannot be sent; returns an error when connecting or a receive fails.
// Only an orderly end writes the final cursor.
boost::asio::awaitable<Result<void, Error>> run_connection(std::string url,
                                                           std::filesystem::path cursor_path,
                                                           const WantedSet& wanted_set,
                                                           JetstreamChannel::Sender& sender,
                                                           std::uint64_t cursor_flush_secs);

}  // namespace tarnwell::upstream
