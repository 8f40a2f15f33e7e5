#pragma once
// The one exponential back-off of the service (reconnecting to the relay or the stream,
// connecting to NATS, a refusing stream, a failing journal write): it starts at the minimum,
// doubles after each failure up to the maximum, and returns to the minimum after a success. The
// minimum itself is never capped: a maximum below it only bounds the doubling.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tarnwell {

class Backoff {
 public:
  Backoff(std::uint64_t min_ms, std::uint64_t max_ms)
      : min_ms_(min_ms), max_ms_(max_ms), ms_(min_ms) {}
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
      : Backoff(static_cast<std::uint64_t>(min.count()), static_cast<std::uint64_t>(max.count())) {}

  std::uint64_t delay_ms() const { return ms_; }
  std::chrono::milliseconds delay() const {
    return std::chrono::milliseconds(
        std::min<std::uint64_t>(ms_, std::numeric_limits<std::int64_t>::max()));
  }

  void succeeded() { ms_ = min_ms_; }
  void failed() {
    const std::uint64_t doubled = ms_ > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : ms_ * 2;
    ms_ = std::min(doubled, max_ms_);
  }

  // After a connection: back to the minimum when it was `productive` (it delivered something or
  // ended in an orderly way), doubled otherwise, and doubled from the minimum when the peer ended
  // it with an error after being productive, so that a peer that ends long streams with an error
  // is asked again after twice the minimum, every time.
  void after_connection(bool productive, bool peer_error) {
    if (productive) succeeded();
    if (!productive || peer_error) failed();
  }

 private:
  std::uint64_t min_ms_;
  std::uint64_t max_ms_;
  std::uint64_t ms_;
};

}  // namespace tarnwell
