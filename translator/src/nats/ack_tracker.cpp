#include "nats/ack_tracker.hpp"

#include <algorithm>

namespace tarnwell::nats {

bool AckTracker::begin_frame(std::uint64_t seq, std::uint32_t events) {
  if ((last_begun_ && seq <= *last_begun_) || (watermark_ && seq <= *watermark_)) return false;
  last_begun_ = seq;
  frames_.push_back({seq, events});
  in_flight_ += events;
  advance();
  return true;
}

bool AckTracker::ack(std::uint64_t seq) {
  const auto it =
      std::lower_bound(frames_.begin(), frames_.end(), seq,
                       [](const Frame& frame, std::uint64_t s) { return frame.seq < s; });
  if (it == frames_.end() || it->seq != seq || it->remaining == 0) return false;
  --it->remaining;
  --in_flight_;
  advance();
  return true;
}

void AckTracker::advance() {
  while (!frames_.empty() && frames_.front().remaining == 0) {
    watermark_ = frames_.front().seq;
    frames_.pop_front();
  }
}

}  // namespace tarnwell::nats
