#pragma once
// The script that serves the synthetic firehose live to one connection: from just after the
// client's cursor, optionally only the first N frames, optionally looping over them, optionally
// ended after N sent frames by a close frame or an abrupt drop, like a file.

#include <cstdint>
#include <optional>

#include "file_script.hpp"
#include "firehose.hpp"
#include "relay.hpp"

namespace tarnwell::replay {

struct SynthScriptOptions {
  std::optional<std::uint64_t> frames;  // without it the stream never ends and never loops
  FileScriptOptions ending;
};

class SynthScript final : public Script {
 public:
  // Starts at the first frame whose seq is above `cursor`; without a cursor, at frame 0.
  SynthScript(const synth::Firehose& firehose, std::optional<std::int64_t> cursor,
              SynthScriptOptions options);
  std::optional<Step> next() override;

 private:
  const synth::Firehose& firehose_;
  SynthScriptOptions options_;
  std::uint64_t index_ = 0;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
};

}  // namespace tarnwell::replay
