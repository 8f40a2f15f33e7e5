#pragma once
// The body of the "upstream" task: connect, pump, back off, reconnect, for as long as the process
// runs. The cursor file is the only memory between connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/task.hpp"
#include "sink/journal_numbering.hpp"
#include "upstream/cursor_keeper.hpp"
#include "upstream/frame_clock.hpp"
#include "upstream/intake.hpp"

namespace tarnwell::upstream {

// Runs until the service closes intake (then returns Ok) or cancels it. Every frame goes to the
// sinks behind `intake`; the relay is not read while a sink cannot take frames (a NATS server not
// reached yet, a full disk under the journal).
//
// The first connection resumes from the cursor file. A reconnect within the process resumes
// after the latest frame every sink took (they hold it, in memory or queued), not from the file,
// which follows the slower durable point: a reconnect repeats nothing. `numbering` is the
// journal's, when the service keeps one.
boost::asio::awaitable<TaskResult> run_upstream(Translator translator, Intake& intake,
                                                CursorKeeper& keeper,
                                                FrameClock clock = FrameClock(),
                                                sink::JournalNumbering* numbering = nullptr);

// The reconnect delay: returns to the minimum after a connection that delivered a frame or ended
// in an orderly way, and doubles up to the maximum after any other end, and after every relay
// error frame (from the minimum when frames came first). The minimum itself is never capped.
class Backoff {
 public:
  Backoff(std::uint64_t min_ms, std::uint64_t max_ms)
      : min_ms_(min_ms), max_ms_(max_ms), ms_(min_ms) {}

  std::uint64_t delay_ms() const { return ms_; }
  // `productive`: the connection delivered a frame or ended in an orderly way; `relay_error`:
  // a relay error frame ended it.
  void after_connection(bool productive, bool relay_error);

 private:
  std::uint64_t min_ms_;
  std::uint64_t max_ms_;
  std::uint64_t ms_;
};

}  // namespace tarnwell::upstream
