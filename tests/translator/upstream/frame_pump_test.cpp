// One connection against the relay over loopback: what is published, counted, logged and written
// to the cursor file for each kind of message, and how the connection ends.

#include <gtest/gtest.h>

#include <chrono>

#include "log_capture.hpp"
#include "telemetry/metrics.hpp"
#include "upstream_fixture.hpp"

namespace tarnwell::testing {
namespace {

using replay::Step;

// Counters live as long as the process and are shared by the tests in it, so callers read a series
// before and after a run and compare the difference.
std::uint64_t series(metrics::CounterFamily& family, std::string_view label) {
  return family.with(label).get();
}

// Flattens a run into one list in order of arrival: an event with a collection shows as its name,
// and one without, such as an identity event, as its DID in parentheses.
std::vector<std::string> commit_collections(const ConnectionRun& run) {
  std::vector<std::string> out;
  for (const auto& event : run.events) {
    out.push_back(!event.collection.empty() ? event.collection : "(" + event.did + ")");
  }
  return out;
}

TEST(FramePump, FiltersCommitsByCollectionButNeverIdentityEvents) {
  struct Case {
    std::vector<std::string> wanted;
    std::vector<std::string> published;
    // Expected rise of the filtered counter for pump.b alone; drops of other collections are not
    // checked.
    std::uint64_t filtered_b;
  };
  // The commit has three operations. Wanting pump.a keeps two and filters pump.b once, and naming
  // it twice must not publish it twice. An empty list lets everything through. With pump.other all
  // three are filtered, yet the pump.b series still rises by 1.
  const Case cases[] = {
      {{"pump.a"}, {"pump.a", "pump.a", "(did:plc:who)"}, 1},
      {{"pump.a", "pump.a"}, {"pump.a", "pump.a", "(did:plc:who)"}, 1},
      {{}, {"pump.a", "pump.b", "pump.a", "(did:plc:who)"}, 0},
      {{"pump.other"}, {"(did:plc:who)"}, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RelayThread relay({Step::binary(commit_frame(10, {"pump.a", "pump.b", "pump.a"})),
                       Step::binary(identity_frame(11, "did:plc:who")), Step::close(1000, "bye")});
    const auto filtered_before = series(metrics::events_filtered(), "pump.b");
    const auto commits_before = series(metrics::events_emitted(), "commit");
    const auto identities_before = series(metrics::events_emitted(), "identity");

    const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor", c.wanted);

    // result is optional: it is tested for presence first, then for success.
    ASSERT_TRUE(run.result && run.result->ok());
    EXPECT_EQ(commit_collections(run), c.published);
    EXPECT_EQ(series(metrics::events_filtered(), "pump.b") - filtered_before, c.filtered_b);
    // One published entry is the identity event, so the rest are commits: 3 - 1 = 2 in the first
    // case and 1 - 1 = 0 in the last.
    EXPECT_EQ(series(metrics::events_emitted(), "commit") - commits_before, c.published.size() - 1);
    EXPECT_EQ(series(metrics::events_emitted(), "identity") - identities_before, 1u);
    // The final flush runs on the close and writes the latest seq.
    EXPECT_EQ(read_file(dir / "cursor"), "11\n");
  }
}

// An event's index in its frame (which names it in NATS message ids) is its place among the
// frame's operations, whatever the collection filter lets through.
TEST(FramePump, AnEventsIndexInItsFrameIsTakenBeforeTheFilter) {
  // Wanting pump.b and pump.c must give 1 and 2. Numbering after the filter would give 0 and 1,
  // and the same event would get a different index under a different filter.
  for (const auto& [wanted, indexes] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::uint32_t>>>{
           {{}, {0, 1, 2}}, {{"pump.c"}, {2}}, {{"pump.b", "pump.c"}, {1, 2}}}) {
    TempDir dir;
    RelayThread relay(
        {Step::binary(commit_frame(10, {"pump.a", "pump.b", "pump.c"})), Step::close(1000)});
    const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor", wanted);
    std::vector<std::uint32_t> got;
    for (const SeenEvent& event : run.events)
      got.push_back(event.index_in_frame);
    EXPECT_EQ(got, indexes) << wanted.size();
  }
}

TEST(FramePump, LogsTheUpgradeAndTheCloseFrame) {
  TempDir dir;
  RelayThread relay({Step::binary(identity_frame(5, "did:plc:x")), Step::close(1000, "bye")});
  // Capture starts before the connection does, so that the upgrade line is caught as well.
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_EQ(log.count({R"("message":"upstream upgraded","status":"101 Switching Protocols")"}), 1);
  EXPECT_EQ(log.count({R"("level":"WARN")", R"("message":"upstream sent close frame")",
                       R"("cf":"CloseFrame { code: 1000, reason: \"bye\" }")"}),
            1);
  // The gauge still reads 1 after the run has returned: ending a connection does not bring it back
  // down here.
  EXPECT_EQ(metrics::upstream_connected().get(), 1);
}

TEST(FramePump, CloseWithoutBodyIsRenderedAsNone) {
  TempDir dir;
  // Code 0 makes the relay send a close frame with neither code nor reason, which is logged as
  // None instead of a CloseFrame with fields.
  RelayThread relay({Step::close(0)});
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_EQ(log.count({R"("message":"upstream sent close frame","cf":"None")"}), 1);
  // No frame carried a seq: nothing to write.
  EXPECT_FALSE(std::filesystem::exists(dir / "cursor"));
}

TEST(FramePump, TooBigCommitIsDroppedButMovesTheCursor) {
  TempDir dir;
  // The dropped commit is the sole frame with a seq, so a cursor of 20 can come only from it. If
  // it did not count, a reconnect would resume before the same commit and receive it again.
  RelayThread relay({Step::binary(too_big_frame(20)), Step::close(1000)});
  const auto received_before = series(metrics::events_received(), "commit_too_big");
  const auto dropped_before = series(metrics::events_dropped(), "too_big");
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_TRUE(run.events.empty());
  // The frame is counted twice over, as received and as dropped, so the two families can be
  // compared.
  EXPECT_EQ(series(metrics::events_received(), "commit_too_big") - received_before, 1u);
  EXPECT_EQ(series(metrics::events_dropped(), "too_big") - dropped_before, 1u);
  EXPECT_EQ(log.count({R"("level":"INFO")", "upstream sent tooBig commit; dropping"}), 1);
  EXPECT_EQ(metrics::cursor_seq().get(), 20);
  EXPECT_EQ(read_file(dir / "cursor"), "20\n");
}

TEST(FramePump, RelayErrorFrameEndsTheConnectionNormallyWithAFinalFlush) {
  TempDir dir;
  // The identity event after the error frame must not be delivered. It would show up as a second
  // event and move the cursor from 30 to 31.
  RelayThread relay({Step::binary(identity_frame(30, "did:plc:x")),
                     Step::binary(error_frame("FutureCursor", "Cursor in the future.")),
                     Step::binary(identity_frame(31, "did:plc:never"))});
  const auto errors_before = series(metrics::parse_errors(), "upstream_error");
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  // A relay error ends the run with an ok result, unlike a dropped socket; the caller learns of it
  // from end.relay_error.
  ASSERT_TRUE(run.result && run.result->ok());
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].did, "did:plc:x");
  EXPECT_EQ(series(metrics::parse_errors(), "upstream_error") - errors_before, 1u);
  EXPECT_EQ(log.count({R"("level":"WARN")", "upstream #error frame — aborting connection",
                       R"("error":"FutureCursor")", "Cursor in the future."}),
            1);
  EXPECT_EQ(read_file(dir / "cursor"), "30\n");
  EXPECT_EQ(run.end.relay_error, "FutureCursor");
  // True because the first identity event got through before the error frame arrived.
  EXPECT_TRUE(run.end.delivered);
}

// Control characters take six bytes each in JSON: this record's event cannot fit in an IPC frame.
// It is dropped once, for every subscriber, and the stream goes on.
TEST(FramePump, EventTooLargeForAFrameIsDroppedOnceAndTheStreamGoesOn) {
  TempDir dir;
  // In CBOR each of these characters takes one byte, so the relay's message stays near 800 kB,
  // while the JSON event grows to at least 800,000 * 6 = 4,800,000 bytes.
  const Cbor record = map({{"text", text(std::string(800'000, '\x01'))}});
  RelayThread relay({Step::binary(commit_frame(60, {"pump.huge"}, record)),
                     Step::binary(identity_frame(61, "did:plc:after")), Step::close(1000)});
  const auto dropped_before = series(metrics::events_dropped(), "oversize");
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_EQ(commit_collections(run), std::vector<std::string>{"(did:plc:after)"});
  EXPECT_EQ(series(metrics::events_dropped(), "oversize") - dropped_before, 1u);
  // The last fragment stops after the leading digits 48, so the exact byte count, a little above
  // 4,800,000, is left open.
  EXPECT_EQ(
      log.count({R"("level":"WARN")", "event exceeds the IPC frame limit; dropping",
                 R"("did":"did:plc:testrepo","collection":"pump.huge","rkey":"1","size":48)"}),
      1);
  // The cursor moves beyond the dropped event, so a reconnect does not fetch it again.
  EXPECT_EQ(read_file(dir / "cursor"), "61\n");
}

TEST(FramePump, UndecodableFrameIsCountedAndSkipped) {
  TempDir dir;
  // 0xff is the CBOR break code and cannot begin an item, so decoding fails at the header.
  RelayThread relay({Step::binary(std::string("\xff\xff", 2)),
                     Step::binary(identity_frame(50, "did:plc:x")), Step::close(1000)});
  const auto errors_before = series(metrics::parse_errors(), "header_cbor");
  const auto bytes_before = metrics::upstream_bytes_received().get();
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_EQ(series(metrics::parse_errors(), "header_cbor") - errors_before, 1u);
  EXPECT_EQ(log.count({R"("level":"DEBUG")", R"x("message":"parse error","err":"HeaderCbor(\")x"}),
            1);
  // The two undecodable bytes are counted along with the identity frame: bytes are added whether
  // or not a message decodes. The close frame adds nothing.
  EXPECT_EQ(metrics::upstream_bytes_received().get() - bytes_before,
            2 + identity_frame(50, "did:plc:x").size());
}

TEST(FramePump, TextFramesAreLoggedAndPingsAnsweredWithTheSamePayload) {
  TempDir dir;
  // The relay waits for the pong before it closes, otherwise the connection could end before the
  // answer was recorded.
  RelayThread relay({Step::text("hello"), Step::ping("abc"),
                     Step::binary(identity_frame(40, "did:plc:x")), Step::await_pong(),
                     Step::close(1000)});
  LogCapture log;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  // Neither the text frame nor the ping yields an event or ends the connection; the identity frame
  // after them still arrives.
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_EQ(log.count({R"("level":"WARN")", R"("message":"unexpected text frame","len":5)"}), 1);
  EXPECT_EQ(relay.relay().pongs(), std::vector<std::string>{"abc"});
}

TEST(FramePump, AbruptDropIsAnErrorThatStillWritesTheLatestSeq) {
  TempDir dir;
  // A value from an earlier run is already there, so reading 60 afterwards proves that the error
  // path wrote the file too.
  write_file(dir / "cursor", "5\n");
  RelayThread relay({Step::binary(identity_frame(60, "did:plc:x")), Step::drop()});
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result);
  // A socket that ends without a close frame is a failure, even though the event before it was
  // delivered.
  EXPECT_FALSE(run.result->ok());
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_TRUE(run.end.delivered);
  EXPECT_EQ(read_file(dir / "cursor"), "60\n");
}

TEST(FramePump, ZeroFlushIntervalWritesEveryNewSeq) {
  TempDir dir;
  RelayThread relay({Step::binary(identity_frame(70, "did:plc:x")),
                     Step::binary(identity_frame(71, "did:plc:x")), Step::drop()});
  LogCapture log;
  // The last argument is the flush interval of zero. The state directory does not exist yet, so
  // the first flush has to create it.
  const ConnectionRun run = run_one_connection(relay.url(), dir / "state" / "cursor", {}, 0);
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.result->ok());
  EXPECT_EQ(read_file(dir / "state" / "cursor"), "71\n");
  // The file ending at 71 would also fit a single final flush; the separate line for 70 proves a
  // write per seq. Exactly one line for 71 shows that the final flush does not write an unchanged
  // seq again.
  EXPECT_EQ(log.count({R"("level":"DEBUG")", R"("message":"cursor flushed","seq":70)"}), 1);
  EXPECT_EQ(log.count({R"("level":"DEBUG")", R"("message":"cursor flushed","seq":71)"}), 1);
}

TEST(FramePump, LagGaugeIsReceiptMinusEventTimeInWholeSeconds) {
  TempDir dir;
  // 2001-09-09T01:46:40Z is 1e9 s after the epoch.
  RelayThread relay({Step::binary(info_frame(80, "2001-09-09T01:46:40.500Z")), Step::close(1000)});
  // Returns microseconds since the epoch despite its name; the divisions below turn the difference
  // into seconds.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The event time is 1e9 s plus the .500 fraction, in microseconds. Integer division cuts the
  // remainder: a lag of 2,400,000 becomes 2.
  const std::int64_t before = (seconds_now() - 1'000'000'000'500'000) / 1'000'000;
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  // The pump takes its receipt time between the two clock readings, so the gauge must lie from
  // before to after. Comparing with one reading would fail whenever a second boundary fell in
  // between.
  const std::int64_t after = (seconds_now() - 1'000'000'000'500'000) / 1'000'000;
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_GE(metrics::upstream_lag_seconds().get(), before);
  EXPECT_LE(metrics::upstream_lag_seconds().get(), after);
  // An info frame's seq moves the cursor just as an event's does.
  EXPECT_EQ(read_file(dir / "cursor"), "80\n");
}

TEST(FramePump, HandshakeCarriesOnlyTheStandardHeaders) {
  TempDir dir;
  RelayThread relay({Step::close(1000)});
  // The query must reach the relay unchanged, while the fragment is cut off, as it is never part
  // of an HTTP request target.
  const ConnectionRun run = run_one_connection(
      relay.url("/xrpc/com.atproto.sync.subscribeRepos?cursor=7#frag"), dir / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_EQ(relay.relay().targets(),
            std::vector<std::string>{"/xrpc/com.atproto.sync.subscribeRepos?cursor=7"});
  // The whole list is compared, order included, so an added header such as User-Agent or
  // Sec-WebSocket-Extensions would fail here.
  EXPECT_EQ(relay.relay().last_request_headers(),
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version"}));
}

TEST(FramePump, ConnectionFailuresAreErrors) {
  TempDir dir;
  struct Case {
    std::string url;
    std::string message_part;
  };
  // The three cases fail at different stages: an unsupported scheme, a connect to a loopback port
  // where nothing is expected to listen, and a URL with a single slash, which is reported as
  // having no scheme although it starts with ws.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "unsupported scheme \"http\""},
      {"ws://127.0.0.1:1/", "failed to connect to 127.0.0.1:1"},
      {"ws:/no-authority", "no scheme"},
  };
  for (const Case& c : cases) {
    const ConnectionRun run = run_one_connection(c.url, dir / "cursor");
    ASSERT_TRUE(run.result) << c.url;
    ASSERT_FALSE(run.result->ok()) << c.url;
    // The expected text may stand anywhere in the message, so the surrounding detail can vary.
    EXPECT_NE(run.result->error().message.find(c.message_part), std::string::npos)
        << run.result->error().message;
  }
}

}  // namespace
}  // namespace tarnwell::testing
