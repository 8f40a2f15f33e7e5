/*
 * Turns the publisher's running totals into metric increments by subtracting the totals seen at
 * the previous call.
 */
#include "nats/nats_metrics.hpp"

#include "telemetry/metrics.hpp"

namespace tarnwell::nats {

void NatsMetricsMirror::update(const NatsCounters& now) {
  metrics::nats_events_published().inc(now.published - last_.published);
  metrics::nats_events_acknowledged().inc(now.acknowledged - last_.acknowledged);
  metrics::nats_events_failed().inc(now.failed - last_.failed);
  metrics::nats_events_already_stored().inc(now.held - last_.held);
  // The number in flight also falls, so it is set as a gauge, not added.
  metrics::nats_events_in_flight().set(static_cast<std::int64_t>(now.in_flight));
  // The label is touched only when the total changed: 3 to 5 adds 2.
  if (now.oversize != last_.oversize) {
    metrics::events_dropped().with("nats_oversize").inc(now.oversize - last_.oversize);
  }
  if (now.refused_size != last_.refused_size) {
    metrics::events_dropped().with("nats_max_msg_size").inc(now.refused_size - last_.refused_size);
  }
  last_ = now;
}

}  // namespace tarnwell::nats
