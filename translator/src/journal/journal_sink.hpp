#pragma once
// The journal sink: every emitted event, in arrival order, on local disk, readable from any point
// in time. The frame pump numbers each event as it makes it (numbering()) and hands bursts
// over; a thread of the sink's own encodes them, and another writes them as one table file every
// sync_interval_ms. The durable point follows what the journal made durable, so the cursor file
// never names an event the journal could lose.
//
// After a restart the relay replays the frames after the cursor; those the journal already holds
// are not written again (while the relay replays them in order, and only up to the newest one
// it holds: a relay whose numbering restarted lower is journaled as new). A write that fails (a
// full disk, a read-only file system) holds intake and is tried again until it succeeds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "journal/journal_settings.hpp"
#include "journal/journal_store.hpp"
#include "sink/background_sink.hpp"
#include "sink/intake_gate.hpp"
#include "sink/journal_numbering.hpp"
#include "sink/sink.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::journal {

class JournalSink final : public sink::Sink {
 public:
  // Opens (or creates) the journal; a directory that is no journal, a damaged one or one another
  // service holds is an error, and nothing in it is touched.
  static Result<std::unique_ptr<JournalSink>, Error> open(const JournalSettings& settings,
                                                          std::shared_ptr<sink::IntakeGate> gate);
  // Stops at once (finish() first for a clean stop).
  ~JournalSink() override;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  bool offer(const sink::RelayFrame& frame) override;
  void end_burst() override;
  void connection_starting(std::optional<std::int64_t> cursor) override;
  bool accepting() const override;
  bool durable() const override { return true; }
  std::uint64_t durable_position() const override;
  std::string problem() const override;

  // The clean stop: writes and syncs what was taken, or gives up at `deadline`.
  void finish(std::chrono::steady_clock::time_point deadline);

  // The numbering of the events the frame pump makes: its thread alone.
  sink::JournalNumbering& numbering();
  // The store, for readers in the process.
  const JournalStore& store() const;
  // The newest event's time when the journal was opened: the service's clock never stamps an
  // event earlier, so that time_us never decreases along the journal.
  std::optional<std::int64_t> newest_time_us() const { return newest_time_us_; }
  // For tests: until every frame taken so far is durable, or the deadline.
  bool wait_until_durable(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  JournalSink() = default;
  void stop_thread();

  std::shared_ptr<State> state_;
  // One encodes the events the pump hands over, the other writes the encoded files.
  sink::BackgroundThreads threads_;
  std::optional<std::int64_t> newest_time_us_;
};

}  // namespace tarnwell::journal
