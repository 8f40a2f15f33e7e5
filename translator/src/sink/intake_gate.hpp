#pragma once
// How a sink that refused a frame tells the waiting frame pump that it may take again. Sinks call
// open() from any thread (a NATS client thread, the journal's writer); the news is posted to the
// pump's executor, never run on the caller's thread.

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwell::sink {

class IntakeGate {
 public:
  // Any thread: something a waiting pump may care about changed.
  void open();
  // The pump's coroutine: returns after open() (one since the previous wait counts) or after
  // `at_most`, the bound on the cost of a wake-up lost in a race.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds at_most);

 private:
  std::mutex mu_;
  bool opened_ = false;
  std::weak_ptr<boost::asio::steady_timer> waiting_;
};

}  // namespace tarnwell::sink
