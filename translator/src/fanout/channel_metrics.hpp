#pragma once
// The IPC gauges that are read off the event channel when scraped: subscribers connected now and
// the backlog of the slowest one.

#include "fanout/event_ring.hpp"

namespace tarnwell {

// Points tarnwell_translator_ipc_subscribers and tarnwell_translator_ipc_backlog_max at the
// channel of `sender`, replacing any channel they read before. They do not keep it open.
void report_channel_occupancy(const EventRing::Sender& sender);

}  // namespace tarnwell
