#pragma once
// The synthetic firehose: frame N of a seed is always the same bytes, and any frame can be made
// on its own in about the time it takes to copy it.
//
// Speed comes from a pool of frame templates built once per seed (a few thousand commits,
// identities, accounts and the rare kinds). Building them hashes every block with SHA-256, so
// every CID in every frame is genuine; a frame then picks a template and writes its own seq and
// time into it. The price: commits repeat (a 200,000-frame corpus uses each commit template
// about 50 times, with the same repo, rev and records), so a consumer that tracks revisions per
// repository will see them go back. Decoding and translating never look at that.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_template.hpp"

namespace tarnwell::synth {

class Firehose {
 public:
  // seq of frame 0; frame N has seq kFirstSeq + N when its kind carries one (#info and relay
  // #error frames do not), and its time is kFrameIntervalUs later than frame N - 1's.
  static constexpr std::int64_t kFirstSeq = 8'412'000'000;
  static constexpr std::int64_t kFrameIntervalUs = 700;

  explicit Firehose(std::uint64_t seed);

  // The template frame `index` uses; write() needs it, and its frame_size() is the frame's.
  const FrameTemplate& pick(std::uint64_t index) const;
  // Writes frame `index` (exactly `frame.frame_size()` bytes, `frame` = pick(index)) to `out`.
  void write(std::uint64_t index, const FrameTemplate& frame, char* out) const;
  std::string frame(std::uint64_t index) const;

  static std::int64_t seq_of(std::uint64_t index) {
    return kFirstSeq + static_cast<std::int64_t>(index);
  }
  // Where a client resuming at `cursor` starts: the first frame with a seq above it. Frames
  // without a seq right after the cursor are passed over, as a relay does not send a client's
  // #info or #error frame again when it comes back.
  std::uint64_t first_index_after(std::int64_t cursor) const;

 private:
  std::uint64_t seed_;
  std::array<std::vector<FrameTemplate>, kFrameKinds> pools_;
};

}  // namespace tarnwell::synth
