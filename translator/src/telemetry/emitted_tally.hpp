#pragma once
// The events a pump emits, counted by kind in its own loop and added to events_emitted once a
// run: an atomic operation and a label lookup per event would cost more than the event.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tarnwell/decode/event.hpp"
#include "telemetry/lazy_series.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::metrics {

class EmittedTally {
 public:
  void count(decode::EventKind kind) { ++tally_[static_cast<std::size_t>(kind)]; }
  void flush() {
    for (std::size_t kind = 0; kind < tally_.size(); ++kind) {
      if (tally_[kind] == 0) continue;
      series_.get(events_emitted(), kind, decode::to_string(static_cast<decode::EventKind>(kind)))
          .inc(std::exchange(tally_[kind], 0));
    }
  }

 private:
  LazySeries<3> series_;
  std::array<std::uint64_t, 3> tally_{};  // since the last flush, by kind
};

}  // namespace tarnwell::metrics
