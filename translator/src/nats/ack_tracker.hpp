#pragma once
// Which frames the stream has made durable, in the order the pump took them. Events of one frame
// share its place; the durable point may pass a frame only once every event of it and of all
// frames before it is settled (acknowledged, or dropped for good), so the cursor never names a
// frame whose events the stream lacks. Order is the pump's, not the relay's `seq`: a frame with a
// wild sequence number cannot make later frames look published.
// Not thread-safe: the sink guards it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nats/publish_order.hpp"
#include "sink/outbound_event.hpp"

namespace tarnwell::nats {

// One event of a frame, by the frame's position and the event's index in it.
struct EventRef {
  std::uint64_t position = 0;
  std::uint32_t index = 0;
};

class AckTracker {
 public:
  struct Event {
    sink::EventItem item;
    std::shared_ptr<const std::string> subject;  // interned by the sink, shared by many events
    std::uint64_t seq = 0;                       // the frame's relay seq, for the message id
    std::uint32_t series = 0;                    // of the relay's numbering, for the message id
    void* in_flight = nullptr;  // the published message awaiting its answer, if any
    std::uint32_t attempts = 0;
    bool settled = false;
    // Chained at its first publish after a look at the stream; its repeats expect the same.
    ExpectedLast expected{};
  };

  // A frame with events to publish, after every frame already recorded; events settled from the
  // start keep their index but await nothing. Nothing is kept for frames without events to
  // await (nor for skip()): they are durable once those before them are.
  void add(std::uint64_t position, std::int64_t seq, std::vector<Event> events);
  void skip(std::uint64_t position);

  // The event, or null when its frame is no longer tracked.
  Event* find(EventRef ref);
  // Acknowledged, or given up for good; false if unknown or settled already.
  bool settle(EventRef ref);

  // The highest position that it and every frame before it are settled (0: none).
  std::uint64_t durable_position() const;
  // The relay's seq of the latest frame with events at or below the durable point.
  std::optional<std::int64_t> durable_seq() const { return durable_seq_; }
  std::uint64_t unsettled() const { return unsettled_; }
  std::size_t frames_open() const { return frames_.size(); }

  // Every unsettled event in relay order, for publishing again after a new connection.
  std::vector<EventRef> unsettled_refs() const;

 private:
  struct Frame {
    std::uint64_t position;
    std::int64_t seq;
    std::uint32_t remaining;
    std::vector<Event> events;
  };
  Frame* frame_at(std::uint64_t position);
  void advance();

  std::deque<Frame> frames_;  // increasing position; the front is the oldest incomplete frame
  std::uint64_t last_position_ = 0;
  std::optional<std::int64_t> durable_seq_;
  std::uint64_t unsettled_ = 0;
};

}  // namespace tarnwell::nats
