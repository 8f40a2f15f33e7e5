/*
 * Decodes a frame head from the start of a buffer and keeps no state between calls, so after an
 * empty result the same bytes must be passed again with more behind them.
 */
#include "upstream/frame_head.hpp"

namespace tarnwell::upstream {

Result<std::optional<FrameHead>, std::string> parse_frame_head(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::optional<FrameHead>{};
  FrameHead head;
  head.fin = (bytes[0] & 0x80) != 0;
  if ((bytes[0] & 0x70) != 0) return Err(std::string("reserved bits are non-zero"));
  const std::uint8_t opcode = bytes[0] & 0x0f;
  switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xa:
      head.opcode = static_cast<Opcode>(opcode);
      break;
    default:
      return Err("unknown opcode " + std::to_string(opcode));
  }
  if ((bytes[1] & 0x80) != 0) return Err(std::string("received a masked frame from the server"));

  const std::uint8_t length = bytes[1] & 0x7f;
  if (length < 126) {
    head.head_size = 2;
    head.payload_size = length;
  } else {
    // 126 and 127 are not sizes but announce a 2-byte or 8-byte length after the first two bytes,
    // hence heads of 4 or 10.
    head.head_size = length == 126 ? 4 : 10;
    if (bytes.size() < head.head_size) return std::optional<FrameHead>{};
    // A 64-bit length must have its top bit clear; refusing it also keeps head plus payload
    // from wrapping around.
    if (length == 127 && (bytes[2] & 0x80) != 0) {
      return Err(std::string("frame length has its most significant bit set"));
    }
    // Most significant byte first: 0x01 then 0x2c gives 1 * 256 + 44 = 300.
    for (std::size_t i = 2; i < head.head_size; ++i) {
      head.payload_size = (head.payload_size << 8) | bytes[i];
    }
  }
  // Opcodes from 0x8 up are control frames; this check needs the decoded length, so it comes last.
  if (opcode >= 0x8 && (!head.fin || head.payload_size > 125)) {
    return Err(std::string("fragmented or oversized control frame"));
  }
  return std::optional<FrameHead>{head};
}

}  // namespace tarnwell::upstream
