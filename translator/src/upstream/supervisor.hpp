#pragma once
// The body of the "upstream" task: connect, pump, back off, reconnect, for as long as the process
// runs. The cursor file is the only memory between connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/backoff.hpp"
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

}  // namespace tarnwell::upstream
