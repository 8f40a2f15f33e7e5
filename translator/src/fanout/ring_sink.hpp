#pragma once
// The local subscribers' sink: every frame's events go into the event ring, a burst at a time, and
// the waiting subscribers are woken once per burst. It never holds intake back: a subscriber that
// cannot keep up loses events instead (counted when the ring passes it).

#include <vector>

#include "fanout/event_ring.hpp"
#include "sink/sink.hpp"

namespace tarnwell::fanout {

class RingSink final : public sink::Sink {
 public:
  explicit RingSink(EventRing::Sender sender) : sender_(std::move(sender)) {}

  bool offer(const sink::RelayFrame& frame) override;
  void end_burst() override;

 private:
  EventRing::Sender sender_;
  std::vector<EventRing::Item> pending_;  // taken, not yet in the ring
};

}  // namespace tarnwell::fanout
