#pragma once
// The wall clock as the service counts it everywhere: microseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace tarnwell {

// Truncated; 0 for a clock set before the epoch.
inline std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : us;
}

}  // namespace tarnwell
