// /status.json against the metrics it is read from, and the page's files and headers.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "telemetry/health_checks.hpp"
#include "telemetry/http_routes.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/status_facts.hpp"
#include "telemetry/status_json.hpp"

namespace tarnwell {
namespace {

namespace json = boost::json;

// A missing field or one that is not a whole number throws, which fails the test instead of
// passing as zero. to_number also accepts an unsigned value as long as it fits.
std::int64_t number_at(const json::value& doc, std::string_view pointer) {
  return doc.at_pointer(pointer).to_number<std::int64_t>();
}

TEST(StatusJson, FieldsAreTheMetricsTheyComeFrom) {
  // Counters are compared by what they gained (other tests in this process may count too).
  status::note_subscribe_address("127.0.0.1:6123");
  // These are used before the first document is taken, because that document is read for
  // /nats/acknowledged_total as the baseline further down.
  metrics::journal_bytes();
  metrics::nats_max_in_flight();
  const json::value before = json::parse(status::status_json());
  // Distinct values everywhere, so that a field read from the wrong metric shows.
  metrics::upstream_connected().set(1);
  metrics::cursor_seq().set(4242);
  metrics::upstream_lag_seconds().set(3);
  // The document gives a single frame count over all frame types, so these two add up to the 75
  // expected below.
  metrics::events_received().with("#commit").inc(70);
  metrics::events_received().with("#identity").inc(5);
  // No "identity" event is counted between the two documents, so that field must gain 0 while its
  // neighbours gain 61 and 2.
  metrics::events_emitted().with("commit").inc(61);
  metrics::events_emitted().with("account").inc(2);
  metrics::upstream_reconnects().with("error").inc(4);
  // Some gauges are given a callback and others a stored value, so the document is shown to read
  // both kinds.
  metrics::journal_bytes().compute_with([] { return std::int64_t{123456}; });
  metrics::journal_max_bytes().set(1 << 20);
  metrics::journal_oldest_event_timestamp_seconds().set(1'700'000'000);
  metrics::journal_newest_event_timestamp_seconds().compute_with([] { return 1'700'003'600; });
  metrics::journal_events_pending().set(9);
  metrics::subscribe_clients().set(6);
  metrics::subscribe_clients_replaying().set(2);
  metrics::subscribe_disconnections().with("too_slow").inc(8);
  metrics::subscribe_disconnections().with("client_closed").inc(1);
  // The number in flight is set equal to its maximum, which is what makes the state below "holding
  // intake".
  metrics::nats_max_in_flight().set(10);
  metrics::nats_events_in_flight().set(10);
  metrics::nats_events_acknowledged().inc(33);
  // The check stays registered after this test ends, so the flag it reads is static and not a
  // local that would be gone by then. It is read at each call, so clearing it later withdraws the
  // complaint.
  static std::atomic<bool> stream_down{true};
  health::add_check([] { return stream_down ? std::string("NATS stream unreachable") : ""; });

  const json::value doc = json::parse(status::status_json());
  const struct {
    std::string_view pointer;
    std::int64_t gained;
  } counters[] = {
      {"/upstream/frames_total", 75},       {"/upstream/reconnects_total", 4},
      {"/events/emitted_total/commit", 61}, {"/events/emitted_total/identity", 0},
      {"/events/emitted_total/account", 2}, {"/nats/acknowledged_total", 33},
  };
  // Counters cannot be reset, so the gain since the first document is compared. For frames that is
  // 70 + 5 = 75, whatever the count was before.
  for (const auto& [pointer, gained] : counters)
    EXPECT_EQ(number_at(doc, pointer) - number_at(before, pointer), gained) << pointer;
  const struct {
    std::string_view pointer;
    std::int64_t expected;
  } numbers[] = {
      {"/upstream/cursor", 4242},
      {"/upstream/lag_seconds", 3},
      {"/journal/bytes", 123456},
      {"/journal/max_bytes", 1 << 20},
      {"/journal/oldest_unix_seconds", 1'700'000'000},
      {"/journal/newest_unix_seconds", 1'700'003'600},
      {"/journal/events_pending", 9},
      {"/subscribe/port", 6123},
      {"/subscribe/clients", 6},
      {"/subscribe/clients_replaying", 2},
      {"/nats/in_flight", 10},
  };
  // These are compared as they stand, because setting a gauge replaces whatever an earlier test
  // left in it. The port is the number after the colon in the subscribe address noted at the
  // start.
  for (const auto& [pointer, expected] : numbers)
    EXPECT_EQ(number_at(doc, pointer), expected) << pointer;
  // The whole object is compared, so a reason counted by another test in this process would fail
  // it. The order of the keys does not matter.
  EXPECT_EQ(doc.at_pointer("/subscribe/disconnections_total"),
            json::parse(R"({"client_closed":1,"too_slow":8})"))
      << "one entry per reason, as labelled";
  EXPECT_EQ(doc.at_pointer("/upstream/connected"), true);
  EXPECT_EQ(doc.at_pointer("/version"), TARNWELL_VERSION);
  EXPECT_EQ(doc.at_pointer("/nats/state"), "holding intake");
  EXPECT_EQ(doc.at_pointer("/health/healthy"), false);
  EXPECT_EQ(doc.at_pointer("/health/reasons"), json::array({"NATS stream unreachable"}));

  // Every complaint is listed, the sinks' first; no complaint is healthy.
  metrics::upstream_connected().set(0);
  EXPECT_EQ(json::parse(status::status_json()).at_pointer("/health/reasons"),
            json::array({"NATS stream unreachable", "upstream disconnected"}));
  // Both complaints have to be cleared before the document can report healthy again, so the
  // connection gauge is restored as well.
  stream_down = false;
  metrics::upstream_connected().set(1);
  EXPECT_EQ(json::parse(status::status_json()).at_pointer("/health/healthy"), true);
}

// Only the port of the subscribe address reaches the policy, with any host allowed. The bracketed
// IPv6 row shows that the colons inside the address are not taken for the one before the port.
TEST(StatusPage, PolicyAllowsOnlyItsOwnFilesAndTheSubscribePort) {
  const struct {
    std::string_view subscribe;
    std::string_view connect;
  } rows[] = {
      {"127.0.0.1:6008", "connect-src 'self' ws://*:6008 wss://*:6008;"},
      {"[::1]:41000", "connect-src 'self' ws://*:41000 wss://*:41000;"},
      {"", "connect-src 'self';"},
  };
  for (const auto& [subscribe, connect] : rows) {
    const std::string policy = status_page_policy(subscribe);
    // The expected text ends in a semicolon, so a further source added to the directive would
    // break the match.
    EXPECT_NE(policy.find(connect), std::string::npos) << policy;
    for (const std::string_view strict :
         {"default-src 'none';", "script-src 'self';", "style-src 'self';", "base-uri 'none'"}) {
      EXPECT_NE(policy.find(strict), std::string::npos) << policy;
    }
    // One word covers both 'unsafe-inline' and 'unsafe-eval', in whichever directive they might
    // appear.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  }
}

}  // namespace
}  // namespace tarnwell
