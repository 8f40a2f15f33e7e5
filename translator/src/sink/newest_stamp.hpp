#pragma once
// The newest time_us stamped on an event so far, for readers on other threads. A consumer's
// cursor is "in the future" only past it: the wall clock may have stepped back, and stamps then
// stay at their high value until it catches up.

#include <atomic>
#include <cstdint>

namespace tarnwell::sink {

class NewestStamp {
 public:
  explicit NewestStamp(std::int64_t us = 0) : us_(us) {}

  // The stamper's thread: stamps never decrease.
  void set(std::int64_t us) { us_.store(us, std::memory_order_release); }
  std::int64_t get() const { return us_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> us_;
};

}  // namespace tarnwell::sink
