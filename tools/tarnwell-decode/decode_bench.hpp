#pragma once
// --bench: decode_frame_into and encode_event over frames held in memory, on one core.

#include <cstdint>

#include "frames_input.hpp"

namespace tarnwell::decode_tool {

struct BenchFigures {
  double seconds = 0;  // CPU time of the decoding thread
  std::uint64_t frames = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;          // message bytes in
  std::uint64_t payload_bytes = 0;  // JSON bytes out
  std::uint64_t errors = 0;
};

// Whole passes over `frames` until the thread has used at least `min_seconds` of CPU time.
BenchFigures run_bench(const FramesInMemory& frames, double min_seconds, std::int64_t time_us);

}  // namespace tarnwell::decode_tool
