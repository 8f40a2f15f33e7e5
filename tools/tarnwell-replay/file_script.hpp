#pragma once
// The script that serves a .frames file to one connection: from just after the client's cursor,
// optionally looping, optionally ended after N frames by a close frame or an abrupt drop, or
// stalled after N frames: open, silent and deaf.

#include <cstdint>
#include <optional>
#include <vector>

#include "frames_file.hpp"
#include "relay.hpp"

namespace tarnwell::replay {

struct FileScriptOptions {
  bool loop = false;
  std::optional<std::uint64_t> close_after;
  std::optional<std::uint64_t> drop_after;
  std::optional<std::uint64_t> stall_after;
};

class FileScript final : public Script {
 public:
  // Starts at the first frame whose seq is above `cursor`; without a cursor, at the first frame.
  FileScript(const std::vector<RecordedFrame>& frames, std::optional<std::int64_t> cursor,
             FileScriptOptions options);
  std::optional<Step> next() override;

 private:
  const std::vector<RecordedFrame>& frames_;
  FileScriptOptions options_;
  std::size_t index_ = 0;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
};

}  // namespace tarnwell::replay
