/*
 * Defines the metrics of the process, one accessor per metric. The first call registers a family
 * under its name and help text, and later calls return the same object, which callers update
 * directly. Registration is thus a side effect of first use: one function touches a fixed set of
 * metrics up front, while those for NATS, the journal, following and subscribing wait until their
 * accessors are called. Two queries ask the registry by name whether the journal or NATS metrics
 * are in use, and the last function renders the registry as text.
 */
#include "telemetry/metrics.hpp"

#include "telemetry/metrics_registry.hpp"

namespace tarnwell::metrics {
namespace {

using detail::ComputedGaugeFamily;
using detail::GaugeFamily;
using detail::InfoFamily;
using detail::LabelledCounterFamily;
using detail::make_registered;
using detail::SingleCounterFamily;

// These two names are constants because each is used twice, once to register the metric and once
// to ask whether it is registered. The two uses must agree, or the query would look for a name
// that nobody registers.
constexpr std::string_view kJournalBytes = "tarnwell_translator_journal_bytes";
constexpr std::string_view kNatsMaxInFlight = "tarnwell_translator_nats_max_in_flight";

}  // namespace

// Function-local statics: created on first use, exactly once even under concurrent first use,
// and afterwards reached without a lock.

Gauge& upstream_connected() {
  // The static refers to a member of the family that make_registered returns, not to a copy, so
  // the family has to stay alive as long as anyone may update the gauge.
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_upstream_connected",
                                   "1 if the translator holds an upstream WS connection, else 0")
          .gauge;
  return gauge;
}

// A position rather than a running total, hence a gauge and no _total in the name.
Gauge& cursor_seq() {
  static Gauge& gauge = make_registered<GaugeFamily>("tarnwell_translator_cursor_seq",
                                                     "Latest firehose sequence number observed")
                            .gauge;
  return gauge;
}

Gauge& upstream_lag_seconds() {
  // The two times come from different clocks, so a difference between those clocks shows up in
  // this value along with the real delay.
  static Gauge& gauge =
      make_registered<GaugeFamily>(
          "tarnwell_translator_upstream_lag_seconds",
          "Wall-clock lag in seconds between upstream event time and translator receipt")
          .gauge;
  return gauge;
}

// Returns the whole family instead of one counter, because the caller chooses the series through
// the label value. Each distinct frame_type is counted separately.
CounterFamily& events_received() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_events_received_total",
      "Firehose frames received from upstream, labelled by frame type", "frame_type");
  return family;
}

Counter& upstream_bytes_received() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_upstream_bytes_received_total",
          "Cumulative bytes received from the upstream WS (binary frames only)")
          .counter;
  return counter;
}

CounterFamily& events_emitted() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_events_emitted_total",
      "Jetstream events emitted to the IPC channel, labelled by kind", "kind");
  return family;
}

// For events lost for reasons on the relay's side. Frames that could not be decoded belong in
// parse_errors, and commits the configured filter turned away in events_filtered, so the three can
// be told apart.
CounterFamily& events_dropped() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_events_dropped_total",
      "Events dropped for relay-side reasons (e.g. tooBig commits), labelled by reason", "reason");
  return family;
}

CounterFamily& parse_errors() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_parse_errors_total",
      "Firehose frames that failed to decode, labelled by error class", "class");
  return family;
}

// The label here is called cause, while events_dropped uses reason. Label names are part of what
// queries depend on, so renaming one breaks them just as renaming the metric would.
CounterFamily& upstream_reconnects() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_upstream_reconnects_total",
      "Upstream WS reconnect attempts, labelled by trigger", "cause");
  return family;
}

CounterFamily& events_filtered() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_events_filtered_total",
      "Commit events discarded by the wanted_collections filter, labelled by collection",
      "collection");
  return family;
}

// Counts attempts, not distinct events. An event that is lost once and then stored adds 2 here, 1
// to nats_events_failed and 1 to nats_events_acknowledged, so published minus acknowledged is not
// the number still waiting; nats_events_in_flight gives that.
Counter& nats_events_published() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_nats_events_published_total",
          "Events handed to the NATS client for the stream, first attempts and repeats alike")
          .counter;
  return counter;
}

Counter& nats_events_acknowledged() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_nats_events_acknowledged_total",
          "Events the NATS stream confirmed stored, duplicates of stored events included")
          .counter;
  return counter;
}

Counter& nats_events_failed() {
  static Counter& counter = make_registered<SingleCounterFamily>(
                                "tarnwell_translator_nats_events_failed_total",
                                "NATS publish attempts refused or lost; each is repeated")
                                .counter;
  return counter;
}

// Kept apart from nats_events_acknowledged, which also includes duplicates, but those that the
// stream reported when confirming a publish.
Counter& nats_events_already_stored() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_nats_events_already_stored_total",
          "Events the stream held already (another ingest's, or stored before a restart); left out")
          .counter;
  return counter;
}

// Read this against nats_max_in_flight: with 256 in flight and a limit of 256, intake waits for
// acknowledgements.
Gauge& nats_events_in_flight() {
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_nats_events_in_flight",
                                   "Events published to NATS and not yet acknowledged")
          .gauge;
  return gauge;
}

// nats_registered looks for this very metric, so the first call here is what turns its answer to
// true. Do not call it in a process that does not publish to NATS.
Gauge& nats_max_in_flight() {
  static Gauge& gauge =
      make_registered<GaugeFamily>(
          kNatsMaxInFlight,
          "Events that may await acknowledgement before intake waits (max_in_flight)")
          .gauge;
  return gauge;
}

Counter& journal_events_appended() {
  static Counter& counter =
      make_registered<SingleCounterFamily>("tarnwell_translator_journal_events_appended_total",
                                           "Events written to the journal")
          .counter;
  return counter;
}

// Counts stretches, not events. One stretch may cover several events, so the value does not tell
// how many were lost.
Counter& journal_damaged_spans() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_journal_damaged_spans_total",
          "Stretches of the journal found unreadable (checksums failed) while replaying; skipped")
          .counter;
  return counter;
}

// Writes and syncs share this counter, and each failure counts: an operation that fails twice
// before it succeeds adds 2.
Counter& journal_write_failures() {
  static Counter& counter = make_registered<SingleCounterFamily>(
                                "tarnwell_translator_journal_write_failures_total",
                                "Journal writes and syncs that failed; each is tried again")
                                .counter;
  return counter;
}

// Events leave this gauge when they are durable, not merely when they are written, so it shows
// what a sudden stop could cost.
Gauge& journal_events_pending() {
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_journal_events_pending",
                                   "Events taken by the journal and not yet durable in it")
          .gauge;
  return gauge;
}

Gauge& journal_oldest_event_timestamp_seconds() {
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_journal_oldest_event_timestamp_seconds",
                                   "Unix time in seconds of the oldest event the journal holds")
          .gauge;
  return gauge;
}

// The metric that journal_registered looks for: the first call registers it and so marks the
// journal as in use.
ComputedGauge& journal_bytes() {
  static ComputedGauge& gauge =
      make_registered<ComputedGaugeFamily>(kJournalBytes, "Bytes of the journal's files on disk")
          .gauge;
  return gauge;
}

// Exported beside journal_bytes so that a query can work out how full the journal is: 750 bytes of
// 1000 is 0.75.
Gauge& journal_max_bytes() {
  static Gauge& gauge = make_registered<GaugeFamily>(
                            "tarnwell_translator_journal_max_bytes",
                            "Bytes past which the journal drops its oldest files (max_bytes)")
                            .gauge;
  return gauge;
}

// Newest minus oldest is the time span that the journal covers: 4600 and 1000 give 3600 seconds,
// one hour. The newest event is counted from its stamping, so it may not be durable yet.
ComputedGauge& journal_newest_event_timestamp_seconds() {
  static ComputedGauge& gauge =
      make_registered<ComputedGaugeFamily>(
          "tarnwell_translator_journal_newest_event_timestamp_seconds",
          "Unix time in seconds of the newest event stamped for the journal")
          .gauge;
  return gauge;
}

// Asks by name instead of calling journal_bytes(), since that call would itself register the
// metric and make the answer always true.
bool journal_registered() {
  return detail::is_registered(kJournalBytes);
}

// A sequence in the followed stream, not the firehose sequence of cursor_seq; the two numberings
// are unrelated and must not be compared.
Gauge& follow_stream_seq() {
  static Gauge& gauge = make_registered<GaugeFamily>("tarnwell_translator_follow_stream_seq",
                                                     "Stream sequence of the last message read")
                            .gauge;
  return gauge;
}

// Measured in messages, unlike upstream_lag_seconds. Zero means the reader has caught up with the
// stream.
Gauge& follow_lag_messages() {
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_follow_lag_messages",
                                   "Messages in the stream after the last one read")
          .gauge;
  return gauge;
}

Counter& follow_redeliveries() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_follow_redeliveries_total",
          "Stream messages delivered again (a consumer re-created at a gap); each is skipped")
          .counter;
  return counter;
}

// Looks the name up for the same reason as journal_registered: calling nats_max_in_flight() to
// find out would register it.
bool nats_registered() {
  return detail::is_registered(kNatsMaxInFlight);
}

Gauge& subscribe_clients() {
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_subscribe_clients",
                                   "WebSocket clients connected to /subscribe now")
          .gauge;
  return gauge;
}

// A subset of subscribe_clients: with 10 connected and 3 replaying, 7 are on the live stream.
Gauge& subscribe_clients_replaying() {
  static Gauge& gauge =
      make_registered<GaugeFamily>("tarnwell_translator_subscribe_clients_replaying",
                                   "WebSocket clients reading past events (from the journal or the "
                                   "channel) rather than the live stream")
          .gauge;
  return gauge;
}

Counter& subscribe_events_sent() {
  static Counter& counter =
      make_registered<SingleCounterFamily>("tarnwell_translator_subscribe_events_sent_total",
                                           "Events sent to WebSocket clients")
          .counter;
  return counter;
}

// Measures traffic as sent, so it includes the frame headers and does not equal the size of the
// events.
Counter& subscribe_bytes_sent() {
  static Counter& counter = make_registered<SingleCounterFamily>(
                                "tarnwell_translator_subscribe_bytes_sent_total",
                                "Bytes of WebSocket frames sent to clients, as on the wire")
                                .counter;
  return counter;
}

CounterFamily& subscribe_disconnections() {
  static CounterFamily& family =
      make_registered<LabelledCounterFamily>("tarnwell_translator_subscribe_disconnections_total",
                                             "WebSocket clients gone, labelled by why", "reason");
  return family;
}

// A connection refused here never became a WebSocket client, so it belongs in this family and not
// in subscribe_disconnections.
CounterFamily& subscribe_refusals() {
  static CounterFamily& family = make_registered<LabelledCounterFamily>(
      "tarnwell_translator_subscribe_refusals_total",
      "Connections to the subscribe endpoint refused before the upgrade, labelled by why",
      "reason");
  return family;
}

Counter& subscribe_messages_ignored() {
  static Counter& counter =
      make_registered<SingleCounterFamily>("tarnwell_translator_subscribe_messages_ignored_total",
                                           "Client messages that were not options_update, ignored")
          .counter;
  return counter;
}

// One per client, however many events lie between its cursor and the oldest one kept.
Counter& subscribe_cursor_shortfalls() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_subscribe_cursor_shortfalls_total",
          "Clients whose cursor was older than the oldest event kept; they start there")
          .counter;
  return counter;
}

// Counts occasions, not clients, so one slow client that falls behind three times adds 3.
Counter& subscribe_journal_catch_ups() {
  static Counter& counter =
      make_registered<SingleCounterFamily>(
          "tarnwell_translator_subscribe_journal_catch_ups_total",
          "Times a client fell behind the live stream and went back to reading the journal")
          .counter;
  return counter;
}

void register_build_info() {
  // The reference is held only so that its initializer runs once, hence maybe_unused. Nothing is
  // returned, because the value is fixed and callers have nothing to update.
  static InfoFamily& family [[maybe_unused]] = make_registered<InfoFamily>(
      "tarnwell_translator_build_info", "Always 1; the version label names the running build",
      "version", TARNWELL_VERSION);
}

ComputedGauge& ipc_subscribers() {
  static ComputedGauge& gauge =
      make_registered<ComputedGaugeFamily>("tarnwell_translator_ipc_subscribers",
                                           "IPC subscribers connected now")
          .gauge;
  return gauge;
}

// The largest backlog, not the sum: subscribers that are 2, 5 and 40 events behind give 40.
ComputedGauge& ipc_backlog_max() {
  static ComputedGauge& gauge =
      make_registered<ComputedGaugeFamily>(
          "tarnwell_translator_ipc_backlog_max",
          "Events sent to the channel that the slowest IPC subscriber has not received yet")
          .gauge;
  return gauge;
}

// Records arrival time, not the event's own time. The current time minus this value keeps growing
// while upstream is silent, even if upstream_connected still says 1.
Gauge& last_event_timestamp_seconds() {
  static Gauge& gauge = make_registered<GaugeFamily>(
                            "tarnwell_translator_last_event_timestamp_seconds",
                            "Unix time in seconds at which the latest upstream frame arrived")
                            .gauge;
  return gauge;
}

Counter& cursor_write_failures() {
  static Counter& counter =
      make_registered<SingleCounterFamily>("tarnwell_translator_cursor_write_failures_total",
                                           "Cursor file writes that failed")
          .counter;
  return counter;
}

// Called for the side effect, so the returned references are dropped. It makes these metrics
// present before their first update. The journal and NATS accessors must stay out of this list:
// calling journal_bytes() or nats_max_in_flight() here would make journal_registered() and
// nats_registered() true in every process that calls this.
void register_all() {
  upstream_connected();
  cursor_seq();
  upstream_lag_seconds();
  events_received();
  upstream_bytes_received();
  events_emitted();
  events_dropped();
  parse_errors();
  upstream_reconnects();
  events_filtered();
  register_build_info();
  ipc_subscribers();
  ipc_backlog_max();
  last_event_timestamp_seconds();
  cursor_write_failures();
}

// Renders what is registered at the time of the call, so a metric whose accessor has not run yet
// is absent rather than zero.
std::string encode_text() {
  return detail::encode_registry();
}

}  // namespace tarnwell::metrics
