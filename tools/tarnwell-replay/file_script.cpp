/*
 * Turns a list of recorded frames into the steps for one connection. The constructor moves index_
 * past the cursor; next() then yields one message per call until sent_ reaches a limit or the list
 * runs out.
 */
#include "file_script.hpp"

namespace tarnwell::replay {

FileScript::FileScript(const std::vector<RecordedFrame>& frames, std::optional<std::int64_t> cursor,
                       FileScriptOptions options)
    : frames_(frames), options_(options) {
  if (!cursor) return;
  // Frames without a seq are passed over too.
  while (index_ < frames_.size() && !(frames_[index_].seq && *frames_[index_].seq > *cursor)) {
    ++index_;
  }
}

std::optional<Step> FileScript::next() {
  if (ended_) return std::nullopt;
  if (options_.close_after && sent_ == *options_.close_after) {
    ended_ = true;
    return Step::close(1000);
  }
  if (options_.drop_after && sent_ == *options_.drop_after) {
    ended_ = true;
    return Step::drop();
  }
  if (options_.stall_after && sent_ == *options_.stall_after) {
    ended_ = true;
    return Step::stall();
  }
  if (index_ == frames_.size()) {
    if (!options_.loop || frames_.empty()) return std::nullopt;
    // A repeat starts from the first frame, not from the cursor.
    index_ = 0;
  }
  ++sent_;
  return Step::binary(frames_[index_++].message);
}

}  // namespace tarnwell::replay
