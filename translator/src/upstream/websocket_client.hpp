#pragma once
// The WebSocket client of the upstream connection: ws:// over TCP, wss:// over TLS 1.3 with SNI
// and host-name verification. Beast performs the standard client handshake (no extra headers, no
// subprotocol) and writes pongs; messages are parsed in place from the connection's receive
// buffer. With a timeout, connecting has a deadline and a silent relay is pinged, then given up.
// A frame may be up to 16 MiB and a message up to 64 MiB; a larger message is read through
// without being kept and reported by its size.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "tarnwell/result.hpp"
#include "upstream/stream_url.hpp"

namespace tarnwell::upstream {

struct Received {
  enum class Kind : std::uint8_t {
    Binary,
    Text,
    Ping,
    Pong,
    Close,     // `close_frame` renders it
    Error,     // receiving failed, or the relay broke the protocol; `error` says why
    Oversize,  // a message above the limits, read through and dropped; `oversize_bytes` long
  };
  Kind kind = Kind::Error;
  // The message or control payload; valid until the next receive.
  std::span<const std::uint8_t> payload;
  std::uint64_t oversize_bytes = 0;
  std::string close_frame;  // `CloseFrame { code: 1000, reason: "bye" }` or `None`
  std::string error;
};

// One established connection. Nothing is answered behind the caller's back: a ping is returned
// like a message and the caller sends the pong. Releasing the client closes the connection.
class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;

  // The handshake response status, e.g. "101 Switching Protocols".
  virtual const std::string& status() const = 0;
  virtual boost::asio::awaitable<Received> receive() = 0;
  // Waits until the pong is handed to the socket.
  virtual boost::asio::awaitable<Result<void, Error>> send_pong(
      std::span<const std::uint8_t> payload) = 0;
  // Why the relay was given up for silence, once it was; every pending operation then fails.
  virtual std::optional<std::string> silence() const = 0;
  // True when the next receive() completes from bytes already here, without waiting.
  virtual bool message_ready() const = 0;
  // While paused, not reading the relay is not its silence (intake waits on our own sinks).
  virtual void pause_silence_watch(bool paused) = 0;
};

// Resolves, connects, runs TLS for wss:// (roots loaded afresh for this attempt) and performs the
// WebSocket handshake. Fails with a message naming the step. A timeout of zero waits forever;
// otherwise connecting must finish within it, and the client pings after that long without a byte
// from the relay and fails every operation after twice that long. The connection is to run on a
// strand (its watch runs beside it). TCP keep-alive is on.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>, Error>> connect_websocket(
    std::string_view url, std::chrono::seconds timeout = std::chrono::seconds(0));

}  // namespace tarnwell::upstream
