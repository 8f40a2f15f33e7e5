#pragma once
// .frames input: records of a 4-byte little-endian length followed by one binary WebSocket
// message, back to back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwell/result.hpp"

namespace tarnwell::decode_tool {

using Message = std::span<const std::uint8_t>;

// Reads one record at a time, so files of any size and pipes stream through.
class FramesReader {
 public:
  explicit FramesReader(std::FILE* in) : in_(in) {}

  // The next message (valid until the next call), nothing at a clean end, or an error when the
  // input ends inside a record or cannot be read.
  Result<std::optional<Message>, std::string> next();

 private:
  std::FILE* in_;
  std::vector<std::uint8_t> buffer_;
  std::size_t index_ = 0;
};

// The whole input in memory, for repeated passes.
struct FramesInMemory {
  std::vector<std::uint8_t> bytes;
  std::vector<Message> messages;  // views into `bytes`
  std::size_t message_bytes = 0;  // sum of the message lengths, without prefixes
};

Result<FramesInMemory, std::string> load_frames(std::FILE* in);

}  // namespace tarnwell::decode_tool
