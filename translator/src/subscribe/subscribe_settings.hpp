#pragma once
// The optional `[translator.subscribe]` table: the WebSocket endpoint where consumers subscribe
// with filters and a cursor. Without the table there is no endpoint.

#include <cstdint>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::subscribe {

struct SubscribeSettings {
  std::string bind = "127.0.0.1:6008";  // host:port
  std::uint64_t max_clients = 1000;     // beyond it, new clients get 503
  // Connections in their opening handshake (from the connection to the 101), over all and from
  // one address (an IPv6 /64), apart from max_clients; beyond them a new connection gets 503 at
  // once. Each may hold a request of up to 512 KiB: 256 of them at most 128 MiB. A handshake takes
  // a millisecond, so 256 at once is room for far more clients than connect in a second.
  std::uint64_t max_handshakes = 256;
  std::uint64_t max_handshakes_per_address = 64;
  // A client's events waiting to be sent, in bytes: past it the client goes back to reading the
  // journal (without a journal, it is closed with "consumer too slow").
  std::uint64_t max_client_buffer_bytes = std::uint64_t{16} << 20;
  // A ping this often; a client that answers nothing for twice as long is closed.
  std::uint64_t ping_secs = 30;
};

// Well above what a live client is sent at once (a flush's worth of the live network).
inline constexpr std::uint64_t kMinClientBufferBytes = std::uint64_t{256} << 10;

Result<SubscribeSettings, Error> decode_subscribe_settings(const toml::node& node,
                                                           std::string_view document);

}  // namespace tarnwell::subscribe
