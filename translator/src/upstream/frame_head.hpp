#pragma once
// The head of one WebSocket frame as a server sends it (RFC 6455 section 5.2): unmasked, no
// extension bits, control frames whole and short.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tarnwell/result.hpp"
#include "tarnwell/websocket/opcode.hpp"

namespace tarnwell::upstream {

// The client's limits: a message with a larger frame, or larger in all, is read through and
// dropped, never kept.
inline constexpr std::uint64_t MAX_WS_FRAME_BYTES = std::uint64_t{16} << 20;
inline constexpr std::uint64_t MAX_WS_MESSAGE_BYTES = std::uint64_t{64} << 20;

using Opcode = websocket::Opcode;

struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::Binary;
  std::size_t head_size = 0;
  std::uint64_t payload_size = 0;
};

// None while `bytes` do not hold the whole head yet; an error for a frame this client refuses.
Result<std::optional<FrameHead>, std::string> parse_frame_head(std::span<const std::uint8_t> bytes);

}  // namespace tarnwell::upstream
