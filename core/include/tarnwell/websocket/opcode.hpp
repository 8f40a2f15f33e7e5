#pragma once
// WebSocket frame opcodes (RFC 6455 section 5.2), for the relay's frames and the clients' alike.

#include <cstdint>

namespace tarnwell::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

}  // namespace tarnwell::websocket
