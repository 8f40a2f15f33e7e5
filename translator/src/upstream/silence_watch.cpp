/*
 * One timer serves both phases: a firing before start_streaming() means connecting took too long,
 * a later one measures silence from last_heard_, which receives move without touching the timer.
 * Each firing either arms the next or ends the watch through give_up().
 */
#include "upstream/silence_watch.hpp"

namespace tarnwell::upstream {
namespace {

// Seconds with one decimal: "2.0".
std::string seconds_text(SilenceWatch::Clock::duration elapsed) {
  // Truncates instead of rounding: 1999 ms is 19 tenths, "1.9".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

SilenceWatch::SilenceWatch(boost::asio::any_io_executor executor, std::chrono::seconds timeout,
                           std::string peer, std::function<void()> abort)
    : timer_(std::move(executor)),
      timeout_(timeout),
      peer_(std::move(peer)),
      abort_(std::move(abort)) {}

void SilenceWatch::start_connecting() {
  arm(Clock::now() + timeout_);
}

void SilenceWatch::start_streaming(std::function<void()> ping) {
  ping_ = std::move(ping);
  streaming_ = true;
  heard();
  arm(last_heard_ + timeout_);
}

void SilenceWatch::stop() {
  abort_ = nullptr;
  ping_ = nullptr;
  timer_.cancel();
}

void SilenceWatch::arm(Clock::time_point at) {
  timer_.expires_at(at);
  // The timer is re-armed only when it fires, never per message: a busy stream costs nothing here.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // An empty abort_ marks a stopped watch, for a handler already queued when cancel() came.
    if (!ec && self->abort_) self->on_timer();
  });
}

void SilenceWatch::on_timer() {
  const Clock::time_point now = Clock::now();
  if (!streaming_) {
    give_up("connecting to " + peer_ + " timed out after " + seconds_text(timeout_) + " s");
    return;
  }
  if (paused_) {
    arm(now + timeout_);
    return;
  }
  const Clock::duration silent = now - last_heard_;
  if (silent >= 2 * timeout_) {
    give_up("relay " + peer_ + " silent for " + seconds_text(silent) +
            " s, not even answering a ping");
    return;
  }
  if (silent < timeout_) {
    // With a 30 s timeout: heard at 0, pinged at 30, heard at 40; the firing at 60 finds 20 s of
    // silence and arms for 70.
    arm(last_heard_ + timeout_);
    return;
  }
  if (pinged_after_ != last_heard_) {
    pinged_after_ = last_heard_;
    ping_();
  }
  arm(last_heard_ + 2 * timeout_);
}

void SilenceWatch::give_up(std::string why) {
  expired_ = std::move(why);
  // stop() clears abort_, so it is moved out first; expired_ is already set when the abort runs.
  auto abort = std::move(abort_);
  stop();
  abort();
}

}  // namespace tarnwell::upstream
