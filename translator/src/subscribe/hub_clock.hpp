#pragma once
// Keeps the hub drained on time and its members woken: a tick every kTick from the endpoint's
// timer, and from the clients' own turns while they keep the thread busy (replaying clients take
// turns a batch at a time, and a round of them can outlast what the event channel holds, which
// would cost the hub its history and every live client its place).
//
// Live clients are woken every few ticks, or at once one that holds kEagerBytes (a quarter of a
// client's buffer when that is less). A write costs
// the sending thread the loopback's or the network stack's whole work for it, far more than its
// bytes, so the wake-ups space out as live clients grow: about 3,000 writes a second in all,
// whatever their number. A handful of clients get their events within a tick or two; a thousand
// within a third of a second.

#include <chrono>
#include <cstddef>

#include <boost/asio/steady_timer.hpp>

#include "subscribe/live_hub.hpp"

namespace tarnwell::subscribe {

class HubClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{10};
  // The longest wait without live clients.
  static constexpr std::chrono::milliseconds kIdleTick{250};

  explicit HubClock(LiveHub& hub) : hub_(hub) {}

  // How long the endpoint's timer waits for the next tick: a tick while live clients wait for
  // their events; with none, no more than the channel holds a quarter of at the rate of the
  // last drains (a tick while that rate is unknown), so that the history is kept whole, and at
  // most kIdleTick. An idle service wakes four times a second instead of a hundred.
  Clock::duration next_delay() const;
  // The endpoint's timer; hurry() ends its wait (a client joined the live stream).
  void attach(boost::asio::steady_timer* timer) { timer_ = timer; }
  void hurry() {
    if (timer_ != nullptr) timer_->cancel();
  }

  // Drains the hub and wakes its members as due; false once the channel is closed.
  bool tick(Clock::time_point now = Clock::now());
  // A tick if one is due (a tick has passed since the last drain).
  void keep_up() {
    const Clock::time_point now = Clock::now();
    if (now - last_drain_ >= kTick) (void)tick(now);
  }

 private:
  LiveHub& hub_;
  boost::asio::steady_timer* timer_ = nullptr;
  double events_per_second_ = -1;  // at the last drains; unknown before two
  Clock::time_point last_drain_{};
  Clock::time_point last_flush_{};
};

}  // namespace tarnwell::subscribe
