#pragma once
// The service's metrics. Each is created and registered on first use, exactly once, then
// updated with one atomic operation (computed gauges are read when scraped instead). Labelled
// families create a series at 0 on first use of a label value; keep the returned reference to skip
// the lookup on hot paths.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::metrics {

// Each value on a cache line of its own: the hot path updates several per event, and a line
// shared with anything another thread writes would make every update a cross-core transfer.
inline constexpr std::size_t kValueAlignment = 64;

class alignas(kValueAlignment) Gauge {
 public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class alignas(kValueAlignment) Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A gauge whose value is read from the service's own state when scraped, so that keeping it
// costs the hot path nothing. Reads 0 until given a source.
class ComputedGauge {
 public:
  void compute_with(std::function<std::int64_t()> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  std::int64_t get() const {
    std::lock_guard lock(mutex_);
    return source_ ? source_() : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::function<std::int64_t()> source_;
};

// The most distinct values one label keeps; later new values are counted under
// OTHER_LABEL_VALUE, so that names sent by the relay cannot grow the exposition without bound.
inline constexpr std::size_t MAX_LABEL_VALUES = 1000;
inline constexpr std::string_view OTHER_LABEL_VALUE = "_other";

// A counter family with one label; series references stay valid for the life of the process.
class CounterFamily {
 public:
  virtual ~CounterFamily() = default;
  virtual Counter& with(std::string_view label_value) = 0;
  // Every series as (label value, count), in label order; for the status document.
  virtual std::vector<std::pair<std::string, std::uint64_t>> series() const = 0;
};

Gauge& upstream_connected();
Gauge& cursor_seq();
Gauge& upstream_lag_seconds();
CounterFamily& events_received();  // frame_type
Counter& upstream_bytes_received();
CounterFamily& events_emitted();       // kind
CounterFamily& events_dropped();       // reason
CounterFamily& parse_errors();         // class
CounterFamily& upstream_reconnects();  // cause
CounterFamily& events_filtered();      // collection
// Always 1, labelled with the program's version; registered by the first call.
void register_build_info();
ComputedGauge& ipc_subscribers();
ComputedGauge& ipc_backlog_max();
Gauge& last_event_timestamp_seconds();
Counter& cursor_write_failures();

// Registers every family above, so that a scrape lists each one from the service's start:
// series at 0, labelled families with no series yet. A new metric is added here as well.
void register_all();

// The NATS sink's events, present only with a [translator.nats] table.
Counter& nats_events_published();
Counter& nats_events_acknowledged();
Counter& nats_events_failed();
// Events the stream held already (another ingest's, or stored before a restart): left out.
Counter& nats_events_already_stored();
Gauge& nats_events_in_flight();
// max_in_flight: the bound nats_events_in_flight reaches when the sink holds intake back.
Gauge& nats_max_in_flight();

// An edge's reading of the stream, present only with a [translator.follow] table.
Gauge& follow_stream_seq();
Gauge& follow_lag_messages();
Counter& follow_redeliveries();

// The journal's, present only with a [translator.journal] table.
Counter& journal_events_appended();
Counter& journal_write_failures();
Counter& journal_damaged_spans();
Gauge& journal_events_pending();
Gauge& journal_oldest_event_timestamp_seconds();
ComputedGauge& journal_bytes();
// max_bytes, and the newest time_us stamped for the journal: the span /status.json shows.
Gauge& journal_max_bytes();
ComputedGauge& journal_newest_event_timestamp_seconds();
// Whether the journal's or the NATS sink's families exist, that is, whether the table is
// configured; asking registers nothing.
bool journal_registered();
bool nats_registered();

// The WebSocket subscribe endpoint's, present only with a [translator.subscribe] table.
Gauge& subscribe_clients();
Gauge& subscribe_clients_replaying();
Counter& subscribe_events_sent();
Counter& subscribe_bytes_sent();
CounterFamily& subscribe_disconnections();  // reason
CounterFamily& subscribe_refusals();        // reason
Counter& subscribe_messages_ignored();
Counter& subscribe_cursor_shortfalls();
Counter& subscribe_journal_catch_ups();

// Prometheus text exposition 0.0.4 of every registered family, sorted by name.
std::string encode_text();

}  // namespace tarnwell::metrics
