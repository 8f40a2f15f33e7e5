#pragma once
// The WebSocket client of the upstream connection: ws:// over TCP, wss:// over TLS 1.3 with SNI
// and host-name verification. Only the standard client handshake is sent (no extra headers, no
// subprotocol) and nothing times out; a message may be up to 64 MiB.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "tarnwell/result.hpp"
#include "upstream/stream_url.hpp"

namespace tarnwell::upstream {

inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{64} << 20;

struct Received {
  enum class Kind : std::uint8_t {
    Binary,
    Text,
    Close,        // the relay sent a close frame; `close_frame` renders it
    EndOfStream,  // the connection was already closed in an orderly way
    PongFailed,   // answering a ping failed; `error` says why
    Error,        // receiving failed; `error` says why
  };
  Kind kind = Kind::Error;
  // The message bytes; valid until the next receive.
  std::span<const std::uint8_t> payload;
  std::string close_frame;  // `CloseFrame { code: 1000, reason: "bye" }` or `None`
  std::string error;
};

// One established connection. Pings are answered with a pong carrying the same payload while a
// receive is in progress; pings and pongs are reported to the control observer, not returned.
class WebSocketClient {
 public:
  enum class Control : std::uint8_t { Ping, Pong };

  virtual ~WebSocketClient() = default;

  // The handshake response status, e.g. "101 Switching Protocols".
  virtual const std::string& status() const = 0;
  virtual void on_control(std::function<void(Control)> observer) = 0;
  virtual boost::asio::awaitable<Received> receive() = 0;
};

// Resolves, connects, runs TLS for wss:// (roots loaded afresh for this attempt) and performs the
// WebSocket handshake. Fails with a message naming the step.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>, Error>> connect_websocket(
    std::string_view url);

}  // namespace tarnwell::upstream
