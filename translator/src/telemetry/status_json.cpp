/*
 * Builds the JSON status document from the live metrics, the health checks and the noted subscribe
 * address. status_json calls one helper per section and serializes the result; nothing is cached
 * between calls. Each metric is read on its own while other threads update it, so figures in one
 * document can be slightly out of step with each other. Sections for optional parts of the service
 * become null when that part is absent, and their helpers find this out before touching its
 * metrics, since the first use of a metric registers it.
 */
#include "telemetry/status_json.hpp"

#include <charconv>
#include <chrono>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/utf8_lossy.hpp"
#include "telemetry/health_checks.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/status_facts.hpp"

namespace tarnwell::status {
namespace {

namespace json = boost::json;

// The page computes rates from totals, so kinds that have not happened yet are 0, not absent.
constexpr std::string_view kKinds[] = {"commit", "identity", "account"};

// Wall-clock time, because it is compared with a stored Unix timestamp; a steady clock has no
// relation to that epoch.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Label values may come from the relay: the document stays valid UTF-8.
json::object by_label(const metrics::CounterFamily& family) {
  // A family that has passed its label cap also shows the "_other" entry here.
  json::object out;
  for (const auto& [label, count] : family.series())
    out[utf8_lossy(label)] = count;
  return out;
}

// Adds up every series, "_other" included, so the total stays whole when labels past the cap share
// one series.
std::uint64_t sum(const metrics::CounterFamily& family) {
  std::uint64_t total = 0;
  for (const auto& [label, count] : family.series())
    total += count;
  return total;
}

// A Unix time of 0 means "none yet".
json::value unix_time_or_null(std::int64_t seconds) {
  // Null lets a reader tell "never" from a real time; a plain 0 would read as 1970.
  return seconds > 0 ? json::value(seconds) : json::value(nullptr);
}

json::object upstream() {
  // Read once, so that the timestamp and the age derived from it below describe the same frame.
  const std::int64_t last_frame = metrics::last_event_timestamp_seconds().get();
  json::object out;
  out["connected"] = metrics::upstream_connected().get() == 1;
  out["cursor"] = metrics::cursor_seq().get();
  out["frames_total"] = sum(metrics::events_received());
  out["bytes_total"] = metrics::upstream_bytes_received().get();
  out["last_frame_unix_seconds"] = unix_time_or_null(last_frame);
  // The wall clock can be set back between the frame and this call: a frame at 1000 read at 998
  // gives 0 rather than -2.
  out["seconds_since_last_frame"] =
      last_frame > 0 ? json::value(std::max<std::int64_t>(0, unix_seconds_now() - last_frame))
                     : json::value(nullptr);
  out["lag_seconds"] = metrics::upstream_lag_seconds().get();
  out["reconnects_total"] = sum(metrics::upstream_reconnects());
  return out;
}

json::object events() {
  json::object emitted;
  // The zeros go in first and real counts overwrite them. With only 7 commits so far the result is
  // commit 7, identity 0, account 0; a kind outside the list is added beside them.
  for (const std::string_view kind : kKinds)
    emitted[kind] = 0;
  for (const auto& [kind, count] : metrics::events_emitted().series())
    emitted[utf8_lossy(kind)] = count;
  json::object out;
  out["emitted_total"] = std::move(emitted);
  out["dropped_total"] = sum(metrics::events_dropped());
  out["filtered_total"] = sum(metrics::events_filtered());
  out["parse_errors_total"] = sum(metrics::parse_errors());
  return out;
}

json::value journal() {
  // This test has to come before the reads below: they would register the journal's families, and
  // a scrape would then list a journal that is not configured.
  if (!metrics::journal_registered()) return nullptr;
  json::object out;
  out["oldest_unix_seconds"] =
      unix_time_or_null(metrics::journal_oldest_event_timestamp_seconds().get());
  out["newest_unix_seconds"] =
      unix_time_or_null(metrics::journal_newest_event_timestamp_seconds().get());
  out["bytes"] = metrics::journal_bytes().get();
  out["max_bytes"] = metrics::journal_max_bytes().get();
  out["events_appended_total"] = metrics::journal_events_appended().get();
  out["events_pending"] = metrics::journal_events_pending().get();
  out["write_failures_total"] = metrics::journal_write_failures().get();
  out["damaged_spans_total"] = metrics::journal_damaged_spans().get();
  return out;
}

json::value subscribe() {
  const std::string address = subscribe_address();
  // An empty address means no endpoint is listening, so return before the reads below create its
  // metrics.
  if (address.empty()) return nullptr;
  std::uint16_t port = 0;
  const std::string_view port_text = std::string_view(address).substr(address.rfind(':') + 1);
  // On text that is no number, or one above 65535, from_chars leaves port untouched, so it stays
  // 0.
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  json::object out;
  out["address"] = address;
  out["port"] = port;
  out["clients"] = metrics::subscribe_clients().get();
  out["clients_replaying"] = metrics::subscribe_clients_replaying().get();
  out["events_sent_total"] = metrics::subscribe_events_sent().get();
  out["bytes_sent_total"] = metrics::subscribe_bytes_sent().get();
  out["disconnections_total"] = by_label(metrics::subscribe_disconnections());
  out["refusals_total"] = by_label(metrics::subscribe_refusals());
  return out;
}

json::value nats() {
  if (!metrics::nats_registered()) return nullptr;
  // Both values are read once, so the state below agrees with the two numbers reported next to it:
  // 256 of 256 is "holding intake", 255 of 256 is "publishing".
  const std::int64_t in_flight = metrics::nats_events_in_flight().get();
  const std::int64_t max_in_flight = metrics::nats_max_in_flight().get();
  json::object out;
  // At its bound the sink holds intake back: the stream is not acknowledging fast enough.
  out["state"] = in_flight >= max_in_flight ? "holding intake" : "publishing";
  out["in_flight"] = in_flight;
  out["max_in_flight"] = max_in_flight;
  out["published_total"] = metrics::nats_events_published().get();
  out["acknowledged_total"] = metrics::nats_events_acknowledged().get();
  out["failed_total"] = metrics::nats_events_failed().get();
  return out;
}

}  // namespace

std::string status_json() {
  json::array reasons;
  for (std::string& problem : health::problems())
    reasons.emplace_back(utf8_lossy(problem));
  json::object health;
  // Must run before the move on the next line, which takes the contents of reasons away.
  health["healthy"] = reasons.empty();
  health["reasons"] = std::move(reasons);

  json::object doc;
  doc["version"] = TARNWELL_VERSION;
  // Whole seconds, rounded down: 59.9 s of uptime shows as 59.
  doc["uptime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(status::uptime()).count();
  doc["health"] = std::move(health);
  doc["upstream"] = upstream();
  doc["events"] = events();
  doc["ipc_subscribers"] = metrics::ipc_subscribers().get();
  // The journal, subscribe and nats keys are present in every document, with null standing for a
  // part that is not there.
  doc["journal"] = journal();
  doc["subscribe"] = subscribe();
  doc["nats"] = nats();
  return json::serialize(doc);
}

}  // namespace tarnwell::status
