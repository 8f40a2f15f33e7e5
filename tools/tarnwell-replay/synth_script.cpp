/*
 * Turns the generated firehose into steps, one frame per call, testing for a close or drop before
 * the frame limit.
 */
#include "synth_script.hpp"

namespace tarnwell::replay {

SynthScript::SynthScript(const synth::Firehose& firehose, std::optional<std::int64_t> cursor,
                         SynthScriptOptions options)
    : firehose_(firehose), options_(options) {
  if (cursor) index_ = firehose_.first_index_after(*cursor);
}

std::optional<Step> SynthScript::next() {
  if (ended_) return std::nullopt;
  const FileScriptOptions& ending = options_.ending;
  if (ending.close_after && sent_ == *ending.close_after) {
    ended_ = true;
    return Step::close(1000);
  }
  if (ending.drop_after && sent_ == *ending.drop_after) {
    ended_ = true;
    return Step::drop();
  }
  if (options_.frames && index_ >= *options_.frames) {
    if (!ending.loop || *options_.frames == 0) return std::nullopt;
    // A new pass starts at frame 0, not at the client's cursor, while sent_ keeps counting across
    // passes.
    index_ = 0;
  }
  ++sent_;
  return Step::binary(firehose_.frame(index_++));
}

}  // namespace tarnwell::replay
