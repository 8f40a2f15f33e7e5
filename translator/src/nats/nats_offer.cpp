/*
 * Gathers one frame's events with their subjects and offers them to the publisher as a unit. The
 * order is begin_frame(), add() per event, then publish_frame(), which repeats the same offer
 * while the answer is Full. Between offers the coroutine sleeps on a timer that the publisher's
 * room callback cuts short.
 */
#include "nats/nats_offer.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nats/nats_subjects.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell::nats {
namespace {

constexpr std::size_t kMaxCachedSubjects = 4096;
// The room callback is the wake-up; this bounds the cost of one lost in a race.
constexpr std::chrono::seconds kRoomRecheck{1};

}  // namespace

NatsFrameOffer::NatsFrameOffer(NatsPublisher& publisher, std::string_view subject_prefix,
                               boost::asio::any_io_executor executor)
    : publisher_(publisher),
      prefix_(subject_prefix),
      identity_subject_(identity_subject(subject_prefix)),
      account_subject_(account_subject(subject_prefix)),
      room_(std::make_shared<boost::asio::steady_timer>(std::move(executor))) {
  // The callback holds the timer weakly, because a copy of it may still run on a client thread
  // after this object is gone.
  publisher_.set_room_callback([weak = std::weak_ptr(room_)] {
    if (auto room = weak.lock()) {
      // A timer is not thread-safe, so the cancel is posted to the pump's executor.
      boost::asio::post(room->get_executor(), [room] { room->cancel(); });
    }
  });
}

NatsFrameOffer::~NatsFrameOffer() {
  publisher_.set_room_callback({});
}

void NatsFrameOffer::begin_frame(std::uint64_t seq) {
  seq_ = seq;
  pending_ = true;
  items_.clear();
  events_.clear();
}

// The reference lasts until a later call empties the cache; add() copies the string at once.
const std::string& NatsFrameOffer::commit_subject(std::string_view collection) {
  const std::string key(collection);
  if (const auto it = commit_subjects_.find(key); it != commit_subjects_.end()) return it->second;
  if (commit_subjects_.size() >= kMaxCachedSubjects) commit_subjects_.clear();
  return commit_subjects_.emplace(key, nats::commit_subject(prefix_, collection)).first->second;
}

// Events that are neither commits nor accounts take the identity subject. The stored `did` is a
// view, so the caller's memory must outlive publish_frame().
void NatsFrameOffer::add(const decode::EventView& event, EventRing::Item item) {
  const std::string* subject = &identity_subject_;
  if (event.kind == decode::EventKind::Commit && event.commit) {
    subject = &commit_subject(event.commit->collection);
  } else if (event.kind == decode::EventKind::Account) {
    subject = &account_subject_;
  }
  events_.push_back({*subject, event.did, item->payload()});
  items_.push_back(std::move(item));
}

boost::asio::awaitable<void> NatsFrameOffer::publish_frame(
    const std::function<void()>& before_waiting) {
  pending_ = false;
  for (;;) {
    switch (publisher_.try_publish_frame(seq_, events_)) {
      case PublishOutcome::Accepted:
        co_return;
      case PublishOutcome::Stale:
        // After a reconnect the relay sends again from the cursor file, which may trail the
        // watermark: those frames are in the stream already.
        if (!stale_logged_) {
          stale_logged_ = true;
          log::debug(log::kUpstream, "relay frames at or below the NATS watermark not published",
                     {log::u64("seq", seq_)});
        }
        co_return;
      case PublishOutcome::Full:
        break;
    }
    before_waiting();
    room_->expires_after(kRoomRecheck);
    // Cancelling the timer arrives as an error code instead of an exception; it is ignored, since
    // either way the frame is offered again.
    co_await room_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tarnwell::nats
