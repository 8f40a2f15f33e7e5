// The supervisor: URL building, the back-off schedule, and the reconnect loop against the relay.

#include "upstream/supervisor.hpp"
#include "upstream/stream_url.hpp"

#include <gtest/gtest.h>

#include "file_script.hpp"
#include "journal/journal_sink.hpp"
#include "log_capture.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/stream_url.hpp"
#include "upstream_fixture.hpp"

namespace tarnwell::upstream {
namespace {

using replay::Step;
using testing::LogCapture;
using testing::RelayThread;
using testing::TempDir;

// The separator depends only on the part before the first '#': '?' when that part has no query
// yet, '&' otherwise. So "x#frag" with cursor 9 becomes "x?cursor=9#frag", and the '?' inside
// "#f?g" does not count as a query. A bare trailing '?' does count and gives "?&cursor=1234". A
// cursor already in the base is kept and the new one added after it.
TEST(BuildStreamUrl, AppendsTheCursorWithTheRightSeparator) {
  struct Case {
    std::string base;
    std::optional<std::int64_t> cursor;
    std::string expected;
  };
  const Case cases[] = {
      {"wss://relay/xrpc/x", std::nullopt, "wss://relay/xrpc/x"},
      {"wss://relay/xrpc/x", 1234, "wss://relay/xrpc/x?cursor=1234"},
      {"wss://relay/xrpc/x?a=1", 1234, "wss://relay/xrpc/x?a=1&cursor=1234"},
      {"wss://relay/xrpc/x?", 1234, "wss://relay/xrpc/x?&cursor=1234"},
      {"wss://relay/x?cursor=1", -5, "wss://relay/x?cursor=1&cursor=-5"},
      {"wss://relay/x#frag", 9, "wss://relay/x?cursor=9#frag"},
      {"wss://relay/x?a=1#f?g", 9, "wss://relay/x?a=1&cursor=9#f?g"},
      {"wss://relay/x#", 9, "wss://relay/x?cursor=9#"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_stream_url(c.base, c.cursor), c.expected);
}

TEST(Backoff, DoublesOnErrorsUpToTheCapAndResetsAfterANormalEnd) {
  // F: failed at once; N: a normal end; R: a relay error frame at once; D: frames delivered,
  // then a relay error frame.
  struct Case {
    std::uint64_t min_ms;
    std::uint64_t max_ms;
    std::string ends;
    std::vector<std::uint64_t> waits;
  };
  // Some rows pin the arithmetic at its edges. With a minimum of 5000 above the maximum of 1000,
  // the first wait is still 5000 and the cap applies only on doubling. Doubling 2^63 would wrap to
  // 0 in 64 bits, so it has to stop at UINT64_MAX. A minimum of 0 stays 0.
  const Case cases[] = {
      {500, 30000, "FFFFFFFFF", {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
      {500, 30000, "FFNF", {500, 1000, 2000, 500}},
      {0, 30000, "FFN", {0, 0, 0}},
      {5000, 1000, "FFNF", {5000, 1000, 1000, 5000}},
      {UINT64_MAX / 2 + 1, UINT64_MAX, "FF", {UINT64_MAX / 2 + 1, UINT64_MAX}},
      // A relay refusing every attempt is asked ever more slowly; one that ends long streams
      // with an error frame is asked again after twice the minimum, every time.
      {500, 30000, "RRRDDD", {500, 1000, 2000, 4000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    Backoff backoff(c.min_ms, c.max_ms);
    std::vector<std::uint64_t> waits;
    for (const char end : c.ends) {
      // The wait is read before the connection's own end is counted, so an end shapes only the
      // wait after the next connection. In "FFNF" the N itself still waits 2000 and the F after it
      // gets 500. In "RRRDDD" the first D waits the 4000 that the three refusals built up, and the
      // later ones 1000.
      waits.push_back(backoff.delay_ms());
      // The first flag resets the delay to the minimum, the second marks an error frame and
      // doubles it. D sets both, which gives 500 doubled to 1000; F sets neither and doubles like
      // any failure.
      backoff.after_connection(end == 'N' || end == 'D', end == 'R' || end == 'D');
    }
    EXPECT_EQ(waits, c.waits) << c.min_ms << ".." << c.max_ms;
  }
}

// The port falls back to 80 for ws and 443 for wss, the scheme matches in upper case too, and a
// user part or a fragment is dropped. IPv6 brackets are stripped from the host but kept in the
// host header, which names the port only when it differs from the scheme's default: the explicit
// ":80" on ws is left out. An empty path becomes "/", so "?q" turns into "/?q".
TEST(ParseStreamUrl, SplitsHostPortAndTarget) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, host_header, target;
  };
  const Case cases[] = {
      {"ws://relay.example/xrpc/x", false, "relay.example", "80", "relay.example", "/xrpc/x"},
      {"wss://relay.example/xrpc/x?cursor=1", true, "relay.example", "443", "relay.example",
       "/xrpc/x?cursor=1"},
      {"WSS://relay.example:8443", true, "relay.example", "8443", "relay.example:8443", "/"},
      {"ws://[::1]:2470/x?a#frag", false, "::1", "2470", "[::1]:2470", "/x?a"},
      {"wss://[2001:db8::1]/x", true, "2001:db8::1", "443", "[2001:db8::1]", "/x"},
      {"ws://user@host:80?q", false, "host", "80", "host", "/?q"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_stream_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().message;
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
  // In turn: a scheme other than ws or wss, no scheme at all, an empty host, an unclosed bracket,
  // a port above 65535 and a port that is not all digits.
  for (const char* bad :
       {"https://relay", "relay/x", "ws://:80/x", "ws://[::1/x", "ws://h:99999", "ws://h:8a"}) {
    EXPECT_FALSE(parse_stream_url(bad).ok()) << bad;
  }
}

// Runs the supervisor until `done` holds (or a deadline passes), then cancels it the way the
// service does at shutdown: by destroying the runtime.
bool supervise_until(const Translator& translator, const std::function<bool()>& done) {
  auto sender = EventRing::create(64).value();
  fanout::RingSink ring(sender);
  Intake intake({&ring}, std::make_shared<sink::IntakeGate>());
  // The empty list names no durable sink to wait for, so the cursor can move on with what the ring
  // alone has taken.
  CursorKeeper keeper(translator.cursor_path, translator.cursor_flush_secs, {});
  // Declared after everything the coroutine is given, because locals are destroyed in reverse
  // order: the context, and the suspended coroutine with it, must go before the keeper, the intake
  // and the ring it works on.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_upstream(translator, intake, keeper), boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Runs at most one handler and waits at most 5 ms, so `done` is looked at again soon even
    // while the client sits idle. Past the deadline the caller gets false and its ASSERT_TRUE
    // fails.
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Delays of 1 to 4 ms keep the tests quick and still show the schedule: repeated failures wait 1,
// 2, 4, 4 and so on. The flush interval keeps its default unless a test sets it.
Translator translator_for(std::string url, const std::filesystem::path& cursor_path) {
  Translator translator;
  translator.upstream_url = std::move(url);
  translator.cursor_path = cursor_path;
  translator.reconnect_min_delay_ms = 1;
  translator.reconnect_max_delay_ms = 4;
  return translator;
}

TEST(RunUpstream, ResumesFromTheCursorFileBeforeEveryConnection) {
  for (const std::string query : {"", "?wantedCollections=x"}) {
    TempDir dir;
    testing::write_file(dir / "cursor", "1234\n");
    RelayThread relay([](const std::string& target) {
      // Serves the one frame that follows the cursor asked for, then closes normally. A request
      // with cursor=1234 gets seq 1235, so the next request should ask for 1235 and the one after
      // for 1236.
      const std::int64_t next = replay::cursor_parameter(target).value_or(0) + 1;
      return std::make_unique<replay::StepList>(std::vector<Step>{
          Step::binary(testing::identity_frame(next, "did:plc:x")), Step::close(1000)});
    });
    const std::string base = relay.url() + query;
    LogCapture log;
    // The counter belongs to the process and the loop body runs twice, so only the difference from
    // here on counts.
    const auto clean_before = metrics::upstream_reconnects().with("clean_eof").get();
    // When the third request is in, two connections have surely run to their end; the third may
    // have ended too, hence the "at least 2" checks below.
    ASSERT_TRUE(supervise_until(translator_for(base, dir / "cursor"),
                                [&] { return relay.relay().targets().size() >= 3; }));
    const std::string separator = query.empty() ? "?" : "&";
    // The relay sees only the path and query of the URL, so the scheme, host and port are cut off
    // before comparing.
    const std::string path = base.substr(base.find("/xrpc"));
    const auto targets = relay.relay().targets();
    EXPECT_EQ(targets[0], path + separator + "cursor=1234");
    EXPECT_EQ(targets[1], path + separator + "cursor=1235");
    EXPECT_EQ(targets[2], path + separator + "cursor=1236");
    // Exactly one, as the later attempts must log the newer cursors they resume from.
    EXPECT_EQ(log.count({R"("message":"connecting to upstream")", "cursor=1234",
                         R"x("starting_cursor":"Some(1234)")x"}),
              1);
    EXPECT_GE(log.count({R"("level":"INFO")", "upstream loop ended cleanly (stream closed)"}), 2);
    EXPECT_GE(metrics::upstream_reconnects().with("clean_eof").get() - clean_before, 2u);
    // A normal end always returns to the minimum delay.
    EXPECT_EQ(log.count({R"("message":"reconnecting after backoff","backoff_ms":2)"}), 0);
  }
}

// The logged back-off delays, in order.
std::vector<std::string> backoff_waits(const std::string& text) {
  std::vector<std::string> waits;
  for (std::size_t at = text.find("\"backoff_ms\":"); at != std::string::npos;
       at = text.find("\"backoff_ms\":", at + 1)) {
    // 13 is the length of the key with its quotes and colon, so the value is what lies between
    // there and the next '}'. This relies on backoff_ms being the last field of its log line.
    waits.push_back(text.substr(at + 13, text.find('}', at) - at - 13));
  }
  return waits;
}

TEST(RunUpstream, ConnectionsShorterThanTheFlushIntervalStillAdvanceTheCursor) {
  TempDir dir;
  std::vector<replay::RecordedFrame> frames;
  for (std::int64_t seq = 1; seq <= 9; ++seq) {
    frames.push_back(
        {std::make_shared<const std::string>(testing::identity_frame(seq, "did:plc:s")), seq});
  }
  replay::FileScriptOptions dropping;
  // Connections carry seqs 1-2, 3-4 and 5-6 before being dropped, so the requests that follow
  // should ask for 2, 4 and 6. Nine frames are more than the first three connections use up.
  dropping.drop_after = 2;
  RelayThread relay([&](const std::string& target) {
    return std::make_unique<replay::FileScript>(frames, replay::cursor_parameter(target), dropping);
  });
  LogCapture log;
  Translator translator = translator_for(relay.url(), dir / "cursor");
  // An hour cannot pass during the test, so a cursor that moved only with the flush timer would
  // leave the second request without one.
  translator.cursor_flush_secs = 3600;
  ASSERT_TRUE(supervise_until(translator, [&] { return relay.relay().targets().size() >= 4; }));
  const auto targets = relay.relay().targets();
  const std::string path = "/xrpc/com.atproto.sync.subscribeRepos";
  EXPECT_EQ(targets[0], path);
  EXPECT_EQ(targets[1], path + "?cursor=2");
  EXPECT_EQ(targets[2], path + "?cursor=4");
  EXPECT_EQ(targets[3], path + "?cursor=6");
  // Every connection ended in an error but delivered frames: the delay stays at the minimum.
  for (const std::string& wait : backoff_waits(log.text()))
    EXPECT_EQ(wait, "1");
}

TEST(RunUpstream, AReconnectResumesAfterWhatTheSinksTookWhileNothingIsDurableYet) {
  // A relay that serves from its start when asked without a cursor and drops every connection
  // after two frames; the journal syncs far too rarely for the cursor file to move.
  TempDir dir;
  // Each event has its own DID, so one that is lost, repeated or out of order shows up when the
  // lists are compared at the end.
  std::vector<replay::RecordedFrame> frames;
  for (std::int64_t seq = 1; seq <= 9; ++seq) {
    frames.push_back({std::make_shared<const std::string>(
                          testing::identity_frame(seq, "did:plc:s" + std::to_string(seq))),
                      seq});
  }
  replay::FileScriptOptions dropping;
  dropping.drop_after = 2;
  RelayThread relay([&](const std::string& target) {
    return std::make_unique<replay::FileScript>(frames, replay::cursor_parameter(target), dropping);
  });
  auto gate = std::make_shared<sink::IntakeGate>();
  journal::JournalSettings settings;
  settings.path = dir / "journal";
  // One hour, far beyond the ten-second deadline below, so no periodic sync makes the events
  // durable while the relay is being read.
  settings.sync_interval_ms = 3'600'000;
  auto journal = journal::JournalSink::open(settings, gate);
  ASSERT_TRUE(journal) << journal.error().message;
  auto sender = EventRing::create(64).value();
  // Subscribed before the supervisor starts, so the first events are not missed; the ring's 64
  // slots hold all nine without overwriting.
  auto subscription = sender.subscribe();
  fanout::RingSink ring(sender);
  Intake intake({journal->get(), &ring}, gate);
  Translator translator = translator_for(relay.url(), dir / "cursor");
  // With no flush interval to wait for, only the lack of a durable event can keep the cursor file
  // from being written.
  translator.cursor_flush_secs = 0;
  // Given the intake's durable sinks, here with the journal among them, the keeper may not write a
  // position that the journal has not synced.
  CursorKeeper keeper(translator.cursor_path, 0, intake.durable_sinks());
  std::vector<std::string> dids;
  {
    // The block ends the supervisor: leaving it destroys the context and the coroutine, so nothing
    // feeds the journal any more when it is finished and read below.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, run_upstream(translator, intake, keeper, FrameClock(), &(*journal)->numbering()),
        boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dids.size() < 9 && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(5));
      // Empties the ring after each handler. Whatever is not an item is skipped, and a gap it
      // stood for would still show in the DIDs.
      while (auto received = subscription.try_recv()) {
        if (auto* item = std::get_if<EventRing::Item>(&*received))
          dids.emplace_back((*item)->did());
      }
    }
  }
  const std::string path = "/xrpc/com.atproto.sync.subscribeRepos";
  const auto targets = relay.relay().targets();
  // Nine events at two per connection take five connections: 1-2, 3-4, 5-6, 7-8 and 9. Request i
  // therefore asks for cursor 2*i, up to 8.
  ASSERT_GE(targets.size(), 5u);
  EXPECT_EQ(targets[0], path);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(targets[i], path + "?cursor=" + std::to_string(2 * i)) << i;
  EXPECT_FALSE(std::filesystem::exists(dir / "cursor")) << "nothing was durable";

  std::vector<std::string> expected;
  for (int seq = 1; seq <= 9; ++seq)
    expected.push_back("did:plc:s" + std::to_string(seq));
  EXPECT_EQ(dids, expected) << "the subscribers got every event once";
  (*journal)->finish(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::vector<std::string> journaled;
  // Reads from the start until the reader stops, be it at the end or on an error; a read cut short
  // shows as a mismatch with the expected list.
  auto reader = (*journal)->store().read_from(0);
  while (auto next = reader.next()) {
    if (!*next) break;
    journaled.emplace_back((*next)->record.did);
  }
  EXPECT_EQ(journaled, expected) << "the journal holds every event once";
}

// A client keeps the fragment to itself, so a cursor put after "#frag" would never reach the
// relay. The target it sees must end in the cursor and hold no fragment.
TEST(RunUpstream, TheCursorGoesIntoTheQueryBeforeAFragment) {
  TempDir dir;
  testing::write_file(dir / "cursor", "1234\n");
  RelayThread relay({Step::close(1000)});
  ASSERT_TRUE(supervise_until(translator_for(relay.url() + "?a=1#frag", dir / "cursor"),
                              [&] { return !relay.relay().targets().empty(); }));
  EXPECT_EQ(relay.relay().targets()[0], "/xrpc/com.atproto.sync.subscribeRepos?a=1&cursor=1234");
}

TEST(RunUpstream, FutureCursorIsAbandonedForTheRelaysOwnSequence) {
  TempDir dir;
  testing::write_file(dir / "cursor", "1000\n");
  // A relay that has nothing after any cursor; without one it serves seq 7.
  RelayThread relay([](const std::string& target) {
    std::vector<Step> steps{Step::close(1000)};
    // The frame goes in front of the close, so the client reads the error or the event before the
    // stream ends.
    steps.insert(steps.begin(),
                 replay::cursor_parameter(target)
                     ? Step::binary(testing::error_frame("FutureCursor", "Cursor in the future."))
                     : Step::binary(testing::identity_frame(7, "did:plc:x")));
    return std::make_unique<replay::StepList>(steps);
  });
  LogCapture log;
  // Four requests show the whole cycle: 1000 is refused and dropped, a request without a cursor
  // brings seq 7, 7 is refused in its turn, and the fourth again has no cursor.
  ASSERT_TRUE(supervise_until(translator_for(relay.url(), dir / "cursor"),
                              [&] { return relay.relay().targets().size() >= 4; }));
  const std::string path = "/xrpc/com.atproto.sync.subscribeRepos";
  const auto targets = relay.relay().targets();
  EXPECT_EQ(targets[0], path + "?cursor=1000");
  EXPECT_EQ(targets[1], path);
  EXPECT_EQ(targets[2], path + "?cursor=7");
  EXPECT_EQ(targets[3], path);
  EXPECT_EQ(
      log.count({R"("level":"WARN")",
                 R"("message":"relay has nothing after the cursor, abandoning it","cursor":1000)"}),
      1);
  // The error frame doubles the delay like an error; the delivering connection resets it.
  auto waits = backoff_waits(log.text());
  // Three waits lie between four requests, and a later one may already be logged, so the rest is
  // cut off. Had there been fewer, the padding of empty strings would fail the comparison.
  waits.resize(3);
  EXPECT_EQ(waits, (std::vector<std::string>{"1", "2", "1"}));
}

// A file that does not parse as a number is treated like a missing cursor: the supervisor warns
// and still connects, instead of giving up.
TEST(RunUpstream, BadCursorFileStartsFromHead) {
  TempDir dir;
  testing::write_file(dir / "cursor", "garbage");
  RelayThread relay({Step::close(1000)});
  LogCapture log;
  ASSERT_TRUE(supervise_until(translator_for(relay.url(), dir / "cursor"),
                              [&] { return !relay.relay().targets().empty(); }));
  EXPECT_EQ(relay.relay().targets()[0], "/xrpc/com.atproto.sync.subscribeRepos");
  EXPECT_EQ(log.count({R"("level":"WARN")", R"("message":"cursor read failed, starting from head")",
                       "invalid digit found in string"}),
            1);
  EXPECT_EQ(log.count({R"("starting_cursor":"None")"}), 1);
}

TEST(RunUpstream, FailingConnectionsBackOffDoublingToTheCap) {
  TempDir dir;
  // A bound socket that does not listen refuses every connection.
  boost::asio::io_context io;
  // Kept open for the whole test, so that no other program can take the port and start answering.
  // Its context is never run; the socket only needs one to exist.
  boost::asio::ip::tcp::socket closed(io);
  closed.open(boost::asio::ip::tcp::v4());
  closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
  LogCapture log;
  const auto errors_before = metrics::upstream_reconnects().with("error").get();
  ASSERT_TRUE(supervise_until(translator_for(url, dir / "cursor"), [&] {
    return metrics::upstream_reconnects().with("error").get() - errors_before >= 5;
  }));
  EXPECT_GE(log.count({R"("level":"ERROR")", R"("message":"upstream loop exited with error")",
                       "Connection refused"}),
            5);
  auto waits = backoff_waits(log.text());
  // Compares the first five waits only: 1 doubles to 2 and 4, then stays at the cap of 4.
  waits.resize(5);
  EXPECT_EQ(waits, (std::vector<std::string>{"1", "2", "4", "4", "4"}));
  // Attempts that never got through must not leave the gauge counting a connection.
  EXPECT_EQ(metrics::upstream_connected().get(), 0);
}

}  // namespace
}  // namespace tarnwell::upstream
