#pragma once
// Which relay frames the server has fully acknowledged. Events of one frame share its sequence
// number; the cursor may name a frame only once it and every frame before it are acknowledged,
// so a restart from the cursor never skips an event the stream lacks.
// Not thread-safe: the publisher guards it.

#include <cstdint>
#include <deque>
#include <optional>

namespace tarnwell::nats {

class AckTracker {
 public:
  // `start`: the watermark before any frame (the cursor the service resumed from).
  explicit AckTracker(std::optional<std::uint64_t> start = std::nullopt) : watermark_(start) {}

  // Records a frame of `events` events; a frame without events is complete at once. Frames
  // must come in increasing sequence order: false, and nothing recorded, otherwise.
  bool begin_frame(std::uint64_t seq, std::uint32_t events);
  // One event of frame `seq` acknowledged, in any order; false if that frame awaits no ack.
  bool ack(std::uint64_t seq);

  // The highest sequence number whose frame and all earlier frames are fully acknowledged.
  std::optional<std::uint64_t> watermark() const { return watermark_; }
  std::uint64_t events_in_flight() const { return in_flight_; }
  std::size_t frames_open() const { return frames_.size(); }

 private:
  struct Frame {
    std::uint64_t seq;
    std::uint32_t remaining;
  };
  void advance();

  std::deque<Frame> frames_;  // increasing seq; the front is the oldest incomplete frame
  std::optional<std::uint64_t> watermark_;
  std::optional<std::uint64_t> last_begun_;
  std::uint64_t in_flight_ = 0;
};

}  // namespace tarnwell::nats
