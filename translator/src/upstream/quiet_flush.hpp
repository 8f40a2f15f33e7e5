#pragma once
// The cursor keeper's periodic check while the relay is quiet. Frames run the check as they come;
// with none coming, the durable sinks' points still move (a stream's acknowledgements, a journal's
// sync) and the cursor file must follow them within its interval, not with the next frame. Runs
// on the connection's strand, between its frames.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "upstream/cursor_keeper.hpp"

namespace tarnwell::upstream {

class QuietFlush : public std::enable_shared_from_this<QuietFlush> {
 public:
  // `keeper` outlives the flush; `every`: how often it looks.
  QuietFlush(boost::asio::any_io_executor executor, CursorKeeper& keeper,
             std::chrono::steady_clock::duration every);
  void start();
  void stop();

 private:
  void arm();

  boost::asio::steady_timer timer_;
  CursorKeeper& keeper_;
  std::chrono::steady_clock::duration every_;
  bool stopped_ = false;
};

// How often a quiet connection looks: the flush interval, within a second and a minute.
std::chrono::steady_clock::duration quiet_flush_interval(std::chrono::steady_clock::duration flush);

}  // namespace tarnwell::upstream
