#pragma once
// The NATS JetStream sink: every frame's events are published, with the very bytes a socket
// subscriber gets, into one stream, and the sink reports how far the stream holds them.
//
// Every event carries Nats-Msg-Id "<seq>:<index>" (the relay frame and the event's place in it
// before any filter; ":<series>" follows once the relay's numbering restarted lower), so whatever
// is published twice (after a fault, a timed-out answer, or a restart from the cursor) is stored
// once within the stream's duplicate window. Every publish has its own deadline (ack_timeout_ms):
// an event whose answer does not come in time is published again by itself. Events are never given
// up, except one the stream refuses for its size.
//
// A thread of its own connects (with back-off, the credentials read afresh each time), sets up
// the stream, publishes and republishes, and builds a new connection whenever the client closes
// one for good. The frame pump only hands frames over; it never waits on the network.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "nats/nats_settings.hpp"
#include "sink/background_sink.hpp"
#include "sink/intake_gate.hpp"
#include "sink/relay_replay.hpp"
#include "sink/sink.hpp"

namespace tarnwell::nats {

struct NatsCounters {
  std::uint64_t published = 0;     // publish calls, first attempts and repeats alike
  std::uint64_t acknowledged = 0;  // events the server confirmed (duplicates of stored ones too)
  std::uint64_t failed = 0;        // publish attempts refused, lost or timed out; each repeated
  std::uint64_t timed_out = 0;     // answers that did not come within ack_timeout_ms
  std::uint64_t republished = 0;   // repeats among `published`
  std::uint64_t unconfirmed = 0;   // answers "duplicate of a copy not stored yet"; repeated
  std::uint64_t oversize = 0;      // events over the server's max_payload, never published
  std::uint64_t refused_size = 0;  // events the stream refused for its max_msg_size, dropped
  std::uint64_t held = 0;          // events the stream held already (another ingest's), left out
  std::uint64_t out_of_order = 0;  // publishes refused for their expectation of the newest one
  std::uint64_t in_flight = 0;     // events taken and not yet settled
};

class NatsSink final : public sink::Sink {
 public:
  // Starts the sink's thread, which connects in the background; frames are taken once the stream
  // is set up. `gate` hears of room after a refusal; the delays pace connection attempts.
  static std::unique_ptr<NatsSink> start(NatsSettings settings,
                                         std::shared_ptr<sink::IntakeGate> gate,
                                         std::uint64_t min_delay_ms, std::uint64_t max_delay_ms);
  // Stops at once, keeping nothing (finish() first for a clean stop).
  ~NatsSink() override;
  NatsSink(const NatsSink&) = delete;
  NatsSink& operator=(const NatsSink&) = delete;

  // A frame is taken while fewer than max_in_flight events await their answer, so the bound is
  // passed by at most one frame. Events of frames without a relay seq cannot carry a message id
  // and are not published.
  bool offer(const sink::RelayFrame& frame) override;
  void connection_starting(std::optional<std::int64_t> cursor) override;
  bool accepting() const override;
  bool durable() const override { return true; }
  std::uint64_t durable_position() const override;
  std::string problem() const override;

  // The clean stop: takes no frame from now on, waits until every frame taken is acknowledged
  // or `deadline` passes, then closes the connection (bounded by the client's write deadline).
  void finish(std::chrono::steady_clock::time_point deadline);

  NatsCounters counters() const;
  // For tests and the bench: until the stream takes frames, or every event taken is settled.
  bool wait_until_ready(std::chrono::steady_clock::time_point deadline) const;
  bool wait_until_settled(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  NatsSink() = default;
  void stop_thread();

  std::shared_ptr<State> state_;
  sink::BackgroundThreads threads_;
};

// After every sink is gone: waits (a bounded time) for the client library's own threads, so that
// none runs a callback while the process exits.
void close_nats_library();

}  // namespace tarnwell::nats
