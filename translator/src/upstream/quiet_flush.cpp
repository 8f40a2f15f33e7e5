/*
 * Repeats the keeper's check on a one-shot timer that is armed again only after the check returns.
 */
#include "upstream/quiet_flush.hpp"

#include <algorithm>

namespace tarnwell::upstream {

QuietFlush::QuietFlush(boost::asio::any_io_executor executor, CursorKeeper& keeper,
                       std::chrono::steady_clock::duration every)
    : timer_(std::move(executor)), keeper_(keeper), every_(every) {}

void QuietFlush::start() {
  arm();
}

void QuietFlush::stop() {
  stopped_ = true;
  timer_.cancel();
}

void QuietFlush::arm() {
  timer_.expires_after(every_);
  // The handler shares ownership, so the object stays alive while a wait is pending.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // cancel() cannot recall a handler already queued with success; stopped_ catches that one.
    if (ec || self->stopped_) return;
    self->keeper_.check();
    self->arm();
  });
}

std::chrono::steady_clock::duration quiet_flush_interval(
    std::chrono::steady_clock::duration flush) {
  // 0 s becomes 1 s, 300 s becomes 60 s.
  return std::clamp<std::chrono::steady_clock::duration>(flush, std::chrono::seconds(1),
                                                         std::chrono::seconds(60));
}

}  // namespace tarnwell::upstream
