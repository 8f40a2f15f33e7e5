#pragma once
// The NATS sink's counters mirrored into the service's metrics.

#include "nats/nats_sink.hpp"

namespace tarnwell::nats {

class NatsMetricsMirror {
 public:
  // Adds what grew since the previous call; the first call creates the series.
  void update(const NatsCounters& now);

 private:
  NatsCounters last_;
};

}  // namespace tarnwell::nats
