#pragma once
// Lines for the systemd journal: when standard output is the journal's stream, each text line
// begins with its priority ("<3>" .. "<7>") for journald to read and strip, and leaves the time
// to the journal.

#include <string_view>

#include "telemetry/logging.hpp"

namespace tarnwell::log {

// True when JOURNAL_STREAM names the device and inode of `fd` ("<dev>:<inode>", decimal), that
// is when systemd connected standard output (or error) to journald itself; a child whose output
// went elsewhere inherits the variable but not the descriptor.
bool is_journal_stream(int fd);

// The sd-daemon priority prefix of a level: <3> error, <4> warn, <6> info, <7> debug and trace.
std::string_view journal_priority_prefix(Level level);

}  // namespace tarnwell::log
