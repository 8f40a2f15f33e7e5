#pragma once
// The one interface between the frame pump and everything that takes its events: the local
// subscribers' ring, the NATS stream, the journal. The pump offers each relay frame to every sink
// in relay order; intake waits while any sink is at its bound; each durable sink says how far it
// has made frames safe, and the cursor file follows the lowest of those points.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sink/outbound_event.hpp"

namespace tarnwell::sink {

// One relay frame as the pump hands it on.
struct RelayFrame {
  // The frame's place in the order the service took frames in: 1 for the first since the process
  // started, one more for each frame after it, across connections. Durable points are positions,
  // not relay sequence numbers: a relay's `seq` may jump or restart, the order of frames may not.
  std::uint64_t position = 0;
  std::optional<std::int64_t> seq;    // the relay's, as it came; none for frames without one
  std::span<const EventItem> events;  // emitted, in order; often none
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Takes the whole frame, or nothing while the sink is at its bound (false): the pump then waits
  // on the intake gate and offers the same frame again. Called on the pump's thread only.
  virtual bool offer(const RelayFrame& frame) = 0;
  // The pump is about to wait (for the relay or for a sink): hand on what was buffered.
  virtual void end_burst() {}
  // A relay connection is about to start, resuming after `cursor` (none: at the live head).
  virtual void connection_starting(std::optional<std::int64_t> cursor) { (void)cursor; }
  // Whether a frame offered now would be taken; the relay is not read while a sink says no.
  virtual bool accepting() const { return true; }

  // Durable sinks keep what they took beyond a restart of the service.
  virtual bool durable() const { return false; }
  // The highest position that it and every frame before it are durable in this sink (0: none
  // since the process started).
  virtual std::uint64_t durable_position() const { return 0; }

  // Why the sink holds intake back, or would, for /health and the operator; empty when all is
  // well.
  virtual std::string problem() const { return {}; }
};

}  // namespace tarnwell::sink
