#pragma once
// Publishes events to a JetStream stream with a bound on those awaiting acknowledgement, and
// tells which relay sequence number the cursor may safely name.
//
// Every event carries Nats-Msg-Id "<seq>:<index>", so whatever is published twice (after a
// reconnect, an overdue acknowledgement, or a restart from the cursor) is stored once within the
// stream's duplicate window. Events not acknowledged are never given up: a failed or overdue
// publish is repeated until the server takes it.
//
// All members are thread-safe; acknowledgements arrive on the NATS client's threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <nats/nats.h>

#include "common/error.hpp"
#include "nats/nats_settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::nats {

struct NatsEvent {
  std::string subject;       // from commit_subject(), identity_subject() or account_subject()
  std::string_view did;      // sent as the Tarnwell-Did header; empty for none
  std::string_view payload;  // the encoded JSON, published unchanged
};

enum class PublishOutcome {
  Accepted,  // the frame is under way (or, without events, already complete)
  Full,      // nothing taken: wait for room, then offer the same frame again
  Stale,     // seq is not above the last frame taken: nothing published
};

struct NatsCounters {
  std::uint64_t published = 0;     // publish calls, first attempts and repeats alike
  std::uint64_t acknowledged = 0;  // events the server confirmed (duplicates included)
  std::uint64_t failed = 0;        // publish attempts refused or lost (each one is repeated)
  std::uint64_t republished = 0;   // repeats among `published`
  std::uint64_t unconfirmed = 0;   // answers "duplicate of a copy not stored yet"; repeated
  std::uint64_t oversize = 0;      // events larger than the server's payload limit, dropped
  std::uint64_t in_flight = 0;     // events taken and not yet acknowledged
};

struct NatsHealth {
  bool healthy = true;
  std::string reason;  // empty when healthy
};

class NatsPublisher {
 public:
  // Connects, ensures the stream and starts the repeat worker. `resume_cursor` is the cursor the
  // service starts from: the watermark until newer frames are acknowledged.
  static Result<std::unique_ptr<NatsPublisher>, Error> start(
      const NatsSettings& settings, std::optional<std::uint64_t> resume_cursor);
  ~NatsPublisher();
  NatsPublisher(const NatsPublisher&) = delete;
  NatsPublisher& operator=(const NatsPublisher&) = delete;

  // One call per relay frame, in relay order, with all of the frame's events (possibly none);
  // `index` in each message id is the event's place in `events`. A frame is taken whenever
  // fewer than max_in_flight events await acknowledgement, so the bound is exceeded by at most
  // one frame.
  PublishOutcome try_publish_frame(std::uint64_t seq, std::span<const NatsEvent> events);

  // Blocks until a frame would be taken, or the timeout passes (false).
  bool wait_for_room(std::chrono::milliseconds timeout);
  // Called on a client thread when a quarter of the bound is free again after try_publish_frame
  // said Full; it should only hand the news to the caller's executor.
  void set_room_callback(std::function<void()> callback);
  // Takes no frame from now on (try_publish_frame says Full), so that a flush can finish while
  // the pump still runs; for the service's stop.
  void close_intake();
  // Blocks until nothing awaits acknowledgement, or the timeout passes (false).
  bool flush(std::chrono::milliseconds timeout);

  // The highest sequence number that it and every earlier frame are fully acknowledged.
  std::optional<std::uint64_t> watermark() const;
  NatsCounters counters() const;
  NatsHealth health() const;
  bool connected() const;
  const NatsSettings& settings() const { return settings_; }

  struct Core;

 private:
  NatsPublisher() = default;
  void run_worker();

  NatsSettings settings_;
  std::shared_ptr<Core> core_;
  std::uintptr_t registration_ = 0;
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
  std::thread worker_;
};

}  // namespace tarnwell::nats
