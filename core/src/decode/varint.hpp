#pragma once
// The two unsigned LEB128 readers of the CAR format. They differ on purpose: section lengths take
// non-minimal encodings, CID fields reject them, and each reports failures in its own words.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarnwell/result.hpp"

namespace tarnwell::decode {

inline constexpr std::size_t MAX_VARINT_BYTES = 10;

// CAR header and section lengths. Non-minimal encodings such as 80 00 are accepted.
inline Result<std::uint64_t, std::string_view> read_length_varint(std::span<const std::uint8_t> buf,
                                                                  std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
    if (pos >= buf.size()) return Err{std::string_view("failed to fill whole buffer")};
    const std::uint8_t byte = buf[pos++];
    // Bits of a tenth byte above the lowest fall off the top of the 64-bit value.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return Err{std::string_view("varint too long")};
}

// Multiformats unsigned-varint inside a binary CID: at most 10 bytes, minimal encoding only.
inline Result<std::uint64_t, std::string_view> read_cid_varint(std::span<const std::uint8_t> buf,
                                                               std::size_t& pos) {
  constexpr std::string_view bad_format = "Failed to decode unsigned varint format";
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
    if (pos >= buf.size()) return Err{std::string_view("unexpected end of file")};
    const std::uint8_t byte = buf[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i > 0) return Err{bad_format};
      return value;
    }
  }
  return Err{bad_format};
}

}  // namespace tarnwell::decode
