/*
 * Pairs a flag, which keeps news that comes before a wait, with a timer that open() cancels to end
 * one early.
 */
#include "sink/intake_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::sink {

void IntakeGate::open() {
  std::shared_ptr<boost::asio::steady_timer> waiting;
  {
    std::lock_guard lock(mu_);
    opened_ = true;
    waiting = waiting_.lock();
  }
  if (waiting) {
    // Timers are not thread-safe, so the cancel runs on the timer's executor; the captured pointer
    // keeps it alive until then.
    boost::asio::post(waiting->get_executor(), [waiting] { waiting->cancel(); });
  }
}

boost::asio::awaitable<void> IntakeGate::wait(std::chrono::milliseconds at_most) {
  auto timer =
      std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (opened_) {
      opened_ = false;
      co_return;
    }
    waiting_ = timer;
  }
  // An open() from here on posts the cancel, which runs once this coroutine waits.
  timer->expires_after(at_most);
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::lock_guard lock(mu_);
  // Uses up the news that ended this wait, or the next would return at once.
  opened_ = false;
  waiting_.reset();
}

}  // namespace tarnwell::sink
