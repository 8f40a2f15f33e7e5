#pragma once
// The frame pump's side of the NATS sink: a frame's events are collected as they are emitted, then
// offered to the publisher until it takes them, waiting without holding a thread while it is full.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fanout/event_ring.hpp"
#include "nats/nats_publisher.hpp"
#include "tarnwell/decode/event.hpp"

namespace tarnwell::nats {

class NatsFrameOffer {
 public:
  // `executor` is the pump's: the publisher's news of room is posted to it, never run on the
  // client's thread.
  NatsFrameOffer(NatsPublisher& publisher, std::string_view subject_prefix,
                 boost::asio::any_io_executor executor);
  ~NatsFrameOffer();
  NatsFrameOffer(const NatsFrameOffer&) = delete;
  NatsFrameOffer& operator=(const NatsFrameOffer&) = delete;

  void begin_frame(std::uint64_t seq);
  // The event's payload is published unchanged; `item` is held until the frame is taken.
  void add(const decode::EventView& event, EventRing::Item item);
  bool frame_pending() const { return pending_; }
  // Offers the frame, every time room appears, until the publisher takes it or finds it older
  // than its watermark; `before_waiting` runs each time it has to wait for room.
  boost::asio::awaitable<void> publish_frame(const std::function<void()>& before_waiting);

 private:
  const std::string& commit_subject(std::string_view collection);

  NatsPublisher& publisher_;
  std::string prefix_;
  std::string identity_subject_;
  std::string account_subject_;
  // Collections repeat endlessly; a subject is built once per collection (the cache is emptied
  // when the relay sends an unusual number of names).
  std::unordered_map<std::string, std::string> commit_subjects_;
  std::uint64_t seq_ = 0;
  bool pending_ = false;
  bool stale_logged_ = false;
  std::vector<EventRing::Item> items_;
  std::vector<NatsEvent> events_;
  // Cancelled, through a post to the pump's executor, when the publisher has room again.
  std::shared_ptr<boost::asio::steady_timer> room_;
};

}  // namespace tarnwell::nats
