#pragma once
// SIGINT and SIGTERM stay blocked from the program's first constructor until the wait listens
// for them: one that arrives during start-up is then held pending and handled, instead of
// killing the process by its default action with no log line.

namespace tarnwell {

// Blocks both for the calling thread and every thread it starts afterwards.
void block_stop_signals();
// Unblocks both for the calling thread; a signal held pending is delivered now.
void unblock_stop_signals();

}  // namespace tarnwell
