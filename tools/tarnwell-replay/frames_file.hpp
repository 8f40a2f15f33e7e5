#pragma once
// A .frames file: records of a 4-byte little-endian length and one binary firehose message.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/result.hpp"

namespace tarnwell::replay {

struct RecordedFrame {
  std::shared_ptr<const std::string> message;
  std::optional<std::int64_t> seq;  // the body's seq, when the message carries one
};

Result<std::vector<RecordedFrame>, std::string> read_frames_file(const std::filesystem::path& path);

// The body's seq of one message, read with the CBOR item reader only.
std::optional<std::int64_t> message_seq(const std::string& message);

}  // namespace tarnwell::replay
