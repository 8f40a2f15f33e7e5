// The metrics registry: creation once under concurrent first use, exposition text and escaping.
// Metrics are process-wide and only grow, so each test uses label values of its own.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "promtool.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/metrics_registry.hpp"

namespace tarnwell::metrics {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tests use it to show that a line is present exactly once, which a plain
// find() cannot tell.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Collection names come from the relay: past the cap, new ones share the "_other" series while
// the values already kept go on counting in their own.
TEST(Metrics, LabelValuesAreCappedWithTheRestCountedTogether) {
  // The family is a local object encoded into a string of its own, so the series counted below
  // come from this test alone.
  detail::LabelledCounterFamily family("tarnwell_translator_cap_test_total", "test", "collection");
  // With a cap of 1000, c0 to c999 each get a series and the 4000 values from c1000 to c4999 fall
  // into the shared one. Order matters here, since the first values seen are the ones kept.
  for (int i = 0; i < 5000; ++i)
    family.with("app.example.c" + std::to_string(i)).inc();
  // The cap is full by now, yet a value that already has a series must still reach it, so c0 ends
  // at 2.
  family.with("app.example.c0").inc();
  std::string text;
  family.encode(text);
  // The opening brace in the pattern matches sample lines only, not HELP or TYPE. The extra one is
  // the shared series.
  EXPECT_EQ(occurrences(text, "tarnwell_translator_cap_test_total{"), MAX_LABEL_VALUES + 1);
  EXPECT_EQ(family.with("app.example.c0").get(), 2u);
  // c999 is the last value to fit under the cap and c1000 the first that does not, so these two
  // checks pin the boundary from both sides.
  EXPECT_EQ(family.with("app.example.c999").get(), 1u);
  // Comparing addresses shows that both lookups return the very same series, which equal counts
  // alone would not prove.
  EXPECT_EQ(&family.with("app.example.c1000"), &family.with(OTHER_LABEL_VALUE));
  EXPECT_NE(text.find("{collection=\"_other\"} 4000\n"), std::string::npos);
}

// Eight threads race to be first to use the same label value. If two of them each created a
// series, their increments would be split and the total would fall short of 80000.
TEST(Metrics, ConcurrentFirstUseCreatesOneFamilyAndOneSeries) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // The family and the series are looked up again on each pass instead of being held in a
      // reference, so lookups go on competing with creation and with other increments.
      for (int i = 0; i < kIncrements; ++i)
        events_filtered().with("concurrent.first.use").inc();
    });
  }
  for (auto& thread : threads)
    thread.join();
  // The threads are joined first, so the count is final. The braces widen kThreads to 64 bits
  // before the multiplication: 8 * 10000 = 80000.
  EXPECT_EQ(events_filtered().with("concurrent.first.use").get(),
            std::uint64_t{kThreads} * kIncrements);
  EXPECT_EQ(&events_filtered().with("concurrent.first.use"),
            &events_filtered().with("concurrent.first.use"));
  const std::string text = encode_text();
  // The whole registry is encoded here, so a family registered twice would show up as a second
  // TYPE line.
  EXPECT_EQ(occurrences(text, "# TYPE tarnwell_translator_events_filtered_total counter\n"), 1u);
  EXPECT_EQ(occurrences(text, "{collection=\"concurrent.first.use\"} 80000\n"), 1u);
}

// Families are touched in an order unlike that of their names, so the sorted output cannot come
// from the order of first use. The exact values hold only while no other test in the process
// changes the same series.
TEST(Metrics, ExpositionListsFamiliesByNameWithHelpTypeAndSamples) {
  upstream_connected().set(1);
  cursor_seq().set(123456789);
  // A negative value checks that the gauge is signed from set() through to the text.
  upstream_lag_seconds().set(-2);
  upstream_bytes_received().inc(4096);
  events_received().with("commit").inc();
  events_emitted().with("identity").inc(3);
  events_dropped().with("ipc_lag").inc(7);
  parse_errors().with("car_block").inc();
  upstream_reconnects().with("clean_eof").inc();
  events_filtered().with("app.bsky.feed.like").inc();

  const std::string text = encode_text();
  // Families in name order; a labelled family's series follow its TYPE line in label order.
  const std::vector<std::string_view> expected_in_order{
      "# HELP tarnwell_translator_cursor_seq Latest firehose sequence number observed\n"
      "# TYPE tarnwell_translator_cursor_seq gauge\n"
      "tarnwell_translator_cursor_seq 123456789\n",
      "# HELP tarnwell_translator_events_dropped_total Events dropped for relay-side reasons "
      "(e.g. tooBig commits), labelled by reason\n"
      "# TYPE tarnwell_translator_events_dropped_total counter\n",
      "tarnwell_translator_events_dropped_total{reason=\"ipc_lag\"} 7\n",
      "# TYPE tarnwell_translator_events_emitted_total counter\n",
      "tarnwell_translator_events_emitted_total{kind=\"identity\"} 3\n",
      "# TYPE tarnwell_translator_events_filtered_total counter\n",
      "tarnwell_translator_events_filtered_total{collection=\"app.bsky.feed.like\"} 1\n",
      "# TYPE tarnwell_translator_events_received_total counter\n",
      "tarnwell_translator_events_received_total{frame_type=\"commit\"} 1\n",
      "# TYPE tarnwell_translator_parse_errors_total counter\n",
      "tarnwell_translator_parse_errors_total{class=\"car_block\"} 1\n",
      "# HELP tarnwell_translator_upstream_bytes_received_total Cumulative bytes received from "
      "the upstream WS (binary frames only)\n"
      "# TYPE tarnwell_translator_upstream_bytes_received_total counter\n",
      "# HELP tarnwell_translator_upstream_connected 1 if the translator holds an upstream WS "
      "connection, else 0\n"
      "# TYPE tarnwell_translator_upstream_connected gauge\n"
      "tarnwell_translator_upstream_connected 1\n",
      "# HELP tarnwell_translator_upstream_lag_seconds Wall-clock lag in seconds between "
      "upstream event time and translator receipt\n"
      "# TYPE tarnwell_translator_upstream_lag_seconds gauge\n"
      "tarnwell_translator_upstream_lag_seconds -2\n",
      "# HELP tarnwell_translator_upstream_reconnects_total Upstream WS reconnect attempts, "
      "labelled by trigger\n"
      "# TYPE tarnwell_translator_upstream_reconnects_total counter\n",
      "tarnwell_translator_upstream_reconnects_total{cause=\"clean_eof\"} 1\n",
  };
  // Each search starts where the last match ended, so a part found only earlier in the text counts
  // as missing. Gaps between parts are allowed, which leaves room for series that other tests add
  // to a labelled family.
  std::size_t from = 0;
  for (std::string_view part : expected_in_order) {
    const auto at = text.find(part, from);
    // This has to be fatal: going on with npos would wrap the next starting position round to a
    // small number and make later results meaningless.
    ASSERT_NE(at, std::string::npos) << "missing or out of order:\n" << part << "\nin:\n" << text;
    from = at + part.size();
  }
  // Ten is the number of families this test touches. Families are listed once used or registered,
  // so register_all() or another family used earlier in the same process would raise the count.
  EXPECT_EQ(occurrences(text, "# HELP "), 10u);
}

// A backslash, a quote and a line feed would each break the quoted label value or the line-based
// format, so each must come out as a two-character escape.
TEST(Metrics, LabelValuesAreEscapedAndTheTextPassesPromtool) {
  events_filtered().with("back\\slash \"quoted\"\nnext line").inc();
  events_filtered().with("bad utf8 \xff").inc();
  const std::string text = encode_text();
  EXPECT_NE(text.find("{collection=\"back\\\\slash \\\"quoted\\\"\\nnext line\"} 1\n"),
            std::string::npos)
      << text;
  // The byte 0xff can never occur in UTF-8, so it is replaced by U+FFFD, which is the three bytes
  // ef bf bd.
  EXPECT_NE(text.find("{collection=\"bad utf8 \xef\xbf\xbd\"} 1\n"), std::string::npos);

  const auto verdict = testing::promtool_check(text);
  // The skip comes after the string checks, so those still count on a machine without promtool.
  if (!verdict) GTEST_SKIP() << "promtool is not installed";
  EXPECT_TRUE(verdict->first) << verdict->second << "\n" << text;
}

TEST(Metrics, EveryFamilyIsListedFromTheStartAndPassesPromtool) {
  register_all();
  // The gauge takes its value from this callback when the text is made. The lambda captures
  // nothing, so it can outlive the test along with the process-wide gauge.
  ipc_subscribers().compute_with([] { return 3; });
  const std::string text = encode_text();
  for (std::string_view part : {
           "# TYPE tarnwell_translator_build_info gauge\n"
           "tarnwell_translator_build_info{version=\"" TARNWELL_VERSION "\"} 1\n",
           "# TYPE tarnwell_translator_ipc_subscribers gauge\n"
           "tarnwell_translator_ipc_subscribers 3\n",
           "# TYPE tarnwell_translator_ipc_backlog_max gauge\n"
           "tarnwell_translator_ipc_backlog_max 0\n",
           "# TYPE tarnwell_translator_last_event_timestamp_seconds gauge\n"
           "tarnwell_translator_last_event_timestamp_seconds 0\n",
           "# TYPE tarnwell_translator_cursor_write_failures_total counter\n"
           "tarnwell_translator_cursor_write_failures_total 0\n",
           // A labelled family without series yet still has its HELP and TYPE.
           "# TYPE tarnwell_translator_parse_errors_total counter\n",
       }) {
    // Each part is looked for from the start of the text, so the order of the list above carries
    // no meaning.
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
  }
  const auto verdict = testing::promtool_check(text);
  if (!verdict) GTEST_SKIP() << "promtool is not installed";
  EXPECT_TRUE(verdict->first) << verdict->second << "\n" << text;
}

TEST(Metrics, SeriesAreListedInLabelOrderAndStay) {
  // The later name is created first, so listing by creation order would fail the comparison at the
  // end.
  events_dropped().with("zz_series_order").inc();
  events_dropped().with("aa_series_order").inc(2);
  const std::string text = encode_text();
  const auto a = text.find("{reason=\"aa_series_order\"} 2\n");
  const auto z = text.find("{reason=\"zz_series_order\"} 1\n");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // "zz" series would otherwise pass as coming after "aa".
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(a, z);
}

}  // namespace
}  // namespace tarnwell::metrics
