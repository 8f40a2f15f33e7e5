#pragma once
// The deadlines of one upstream connection: connecting (TCP, TLS and the WebSocket handshake) must
// finish within the timeout, and once streaming, a relay silent for that long is pinged and one
// silent for twice that long is given up. Runs on the connection's strand; the callbacks are
// the connection's own and are dropped by stop().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwell::upstream {

class SilenceWatch : public std::enable_shared_from_this<SilenceWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  // `abort` makes every pending operation of the connection fail (it closes the socket).
  SilenceWatch(boost::asio::any_io_executor executor, std::chrono::seconds timeout,
               std::string peer, std::function<void()> abort);

  // Connecting must finish within the timeout from now.
  void start_connecting();
  // From now on silence counts; `ping` sends a WebSocket ping.
  void start_streaming(std::function<void()> ping);
  // Something arrived from the relay. Called for every receive: a clock read and nothing more.
  void heard() { last_heard_ = Clock::now(); }
  // While intake waits on our own sinks nothing reads the relay, and that is not the relay's
  // silence: the watch stands still, and counts afresh from resume().
  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    heard();
  }
  void stop();

  // Why the connection was given up, once a deadline passed.
  const std::optional<std::string>& expired() const { return expired_; }

 private:
  void arm(Clock::time_point at);
  void on_timer();
  void give_up(std::string why);

  boost::asio::steady_timer timer_;
  Clock::duration timeout_;
  std::string peer_;
  std::function<void()> abort_;
  std::function<void()> ping_;
  bool streaming_ = false;
  bool paused_ = false;
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> pinged_after_;  // the last_heard_ the latest ping followed
  std::optional<std::string> expired_;
};

}  // namespace tarnwell::upstream
