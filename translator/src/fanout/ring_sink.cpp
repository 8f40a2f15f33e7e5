#include "fanout/ring_sink.hpp"

#include "telemetry/metrics.hpp"

namespace tarnwell::fanout {

bool RingSink::offer(const sink::RelayFrame& frame) {
  pending_.insert(pending_.end(), frame.events.begin(), frame.events.end());
  return true;
}

void RingSink::end_burst() {
  // One lock for the burst, and one wake-up: a wake-up per event would cross threads per event.
  // Nobody subscribed is not a failure: the events are simply gone.
  if (!pending_.empty()) (void)sender_.send_all_without_waking(pending_);
  sender_.wake_waiting();
  if (const std::uint64_t lost = sender_.take_overtaken(); lost != 0) {
    metrics::events_dropped().with("ipc_lag").inc(lost);
  }
}

}  // namespace tarnwell::fanout
