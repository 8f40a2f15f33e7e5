/*
 * Gives each gauge a callback with its own copy of the monitor, so the occupancy is computed at
 * reading time and `sender` may go away after the call.
 */
#include "fanout/channel_metrics.hpp"

#include "telemetry/metrics.hpp"

namespace tarnwell {

void report_channel_occupancy(const EventRing::Sender& sender) {
  const EventRing::Monitor monitor = sender.monitor();
  metrics::ipc_subscribers().compute_with(
      [monitor] { return static_cast<std::int64_t>(monitor.occupancy().subscriptions); });
  metrics::ipc_backlog_max().compute_with(
      [monitor] { return static_cast<std::int64_t>(monitor.occupancy().backlog_max); });
}

}  // namespace tarnwell
