#pragma once
// The time stamped on every event of a frame (time_us): the wall clock, but never earlier than
// the previous frame's stamp. A clock stepped back (by NTP, say) repeats the last value until it
// has caught up, so that time_us never decreases along the stream, across connections and, with
// the journal's newest event as the floor, across restarts: a consumer resuming from a time
// neither skips nor repeats events.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/wall_clock.hpp"
#include "sink/newest_stamp.hpp"

namespace tarnwell::upstream {

class FrameClock {
 public:
  explicit FrameClock(std::int64_t floor_us = 0,
                      std::function<std::int64_t()> now = &tarnwell::wall_clock_us)
      : now_(std::move(now)), floor_us_(floor_us) {}

  std::int64_t stamp() {
    floor_us_ = std::max(floor_us_, now_());
    if (published_) published_->set(floor_us_);
    return floor_us_;
  }

  // Every stamp from now on is published to `newest` too.
  void publish_to(std::shared_ptr<sink::NewestStamp> newest) {
    published_ = std::move(newest);
    published_->set(std::max(published_->get(), floor_us_));
  }

 private:
  std::shared_ptr<sink::NewestStamp> published_;
  std::function<std::int64_t()> now_;
  std::int64_t floor_us_;
};

}  // namespace tarnwell::upstream
