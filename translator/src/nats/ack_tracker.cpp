/*
 * Keeps unfinished frames in a queue and removes them from the front as their events settle. add()
 * and skip() must be called with rising positions, because frames are looked up by binary search.
 * settle() lowers a frame's count, and advance() then moves the durable point past the finished
 * frames at the front.
 */
#include "nats/ack_tracker.hpp"

#include <algorithm>

namespace tarnwell::nats {

void AckTracker::add(std::uint64_t position, std::int64_t seq, std::vector<Event> events) {
  last_position_ = position;
  const auto count = static_cast<std::uint32_t>(
      std::count_if(events.begin(), events.end(), [](const Event& e) { return !e.settled; }));
  if (count == 0) return;
  frames_.push_back({position, seq, count, std::move(events)});
  unsettled_ += count;
}

void AckTracker::skip(std::uint64_t position) {
  last_position_ = position;
}

AckTracker::Frame* AckTracker::frame_at(std::uint64_t position) {
  const auto it =
      std::lower_bound(frames_.begin(), frames_.end(), position,
                       [](const Frame& frame, std::uint64_t p) { return frame.position < p; });
  // The search lands on a later frame when the position was skipped or already removed, so it must
  // match exactly.
  return it == frames_.end() || it->position != position ? nullptr : &*it;
}

AckTracker::Event* AckTracker::find(EventRef ref) {
  Frame* frame = frame_at(ref.position);
  return frame == nullptr || ref.index >= frame->events.size() ? nullptr
                                                               : &frame->events[ref.index];
}

bool AckTracker::settle(EventRef ref) {
  Frame* frame = frame_at(ref.position);
  if (frame == nullptr || ref.index >= frame->events.size()) return false;
  Event& event = frame->events[ref.index];
  if (event.settled) return false;
  event.settled = true;
  // Releases the payload early; the slot stays, so the indexes of the frame's other events still
  // hold.
  event.item.reset();
  --frame->remaining;
  --unsettled_;
  advance();
  return true;
}

void AckTracker::advance() {
  // With frames 5 and 7 open, settling 7 first removes nothing; settling 5 then removes both.
  while (!frames_.empty() && frames_.front().remaining == 0) {
    durable_seq_ = frames_.front().seq;
    frames_.pop_front();
  }
}

std::uint64_t AckTracker::durable_position() const {
  // An open front frame at 5 gives 4, which also covers skipped positions before it.
  return frames_.empty() ? last_position_ : frames_.front().position - 1;
}

std::vector<EventRef> AckTracker::unsettled_refs() const {
  std::vector<EventRef> refs;
  refs.reserve(unsettled_);
  for (const Frame& frame : frames_) {
    for (std::uint32_t i = 0; i < frame.events.size(); ++i) {
      if (!frame.events[i].settled) refs.push_back({frame.position, i});
    }
  }
  return refs;
}

}  // namespace tarnwell::nats
