// The translator with a [translator.nats] table against a real nats-server: tarnwell-replay
// serves a tarnwell-synth corpus, and the stream must end up holding exactly what tarnwell-decode
// prints for it, each event once, through restarts, a kill -9 and NATS outages.

#include <gtest/gtest.h>

#include "promtool.hpp"
#include "service_nats.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST_F(ServiceNats, StreamHoldsWhatDecodePrintsAndAFilteredConsumerSeesItsCollection) {
  server_.start();
  start_relay();
  auto translator = start_translator();
  ASSERT_TRUE(wait_stored(expected_.size())) << stored_count() << "\n" << translator->out();
  expect_exactly_the_corpus();

  std::vector<std::string> likes;
  for (const auto& line : expected_) {
    if (line.find("\"collection\":\"app.bsky.feed.like\"") != std::string::npos) {
      likes.push_back(line);
    }
  }
  ASSERT_FALSE(likes.empty());
  ChildProcess tail(
      {kTail.string(), "--nats", server_.url(), "--stream", "TARNWELL", "--durable", "likes",
       "--filter", "tarnwell.commit.app.bsky.feed.like", "--count", std::to_string(likes.size())},
      dir_.path(), "tail");
  ASSERT_EQ(tail.wait_exit(deadline()), 0) << tail.err();
  std::vector<std::string> printed = lines_of(tail.out());
  for (auto& line : printed)
    take_time_us(line);
  EXPECT_EQ(printed, likes);

  EXPECT_EQ(get("/health").body, "ok");
  // The sink's counters reach the metrics within its next tick: every event emitted is
  // acknowledged, those the relay sent again after its #error frame too (as duplicates).
  std::string exposition;
  ASSERT_TRUE(poll_until(deadline(), [&] {
    exposition = get("/metrics").body;
    std::uint64_t emitted = 0;
    for (const char* kind : {"commit", "identity", "account"}) {
      emitted +=
          metric_value(exposition, std::string("tarnwell_translator_events_emitted_total{kind=\"") +
                                       kind + "\"}");
    }
    return emitted >= expected_.size() &&
           metric_value(exposition, "tarnwell_translator_nats_events_acknowledged_total") ==
               emitted;
  })) << exposition;
  EXPECT_NE(exposition.find("tarnwell_translator_nats_events_in_flight 0"), std::string::npos);
  EXPECT_NE(exposition.find("tarnwell_translator_nats_events_failed_total 0"), std::string::npos);
  if (const auto verdict = promtool_check(exposition)) {
    EXPECT_TRUE(verdict->first) << verdict->second;
  }
}

TEST_F(ServiceNats, RestartAndKillNineStoreEveryEventOnce) {
  server_.start();
  start_relay(300);
  auto translator = start_translator();
  ASSERT_TRUE(wait_stored(expected_.size() / 4)) << translator->out();
  translator->signal(SIGTERM);
  ASSERT_EQ(translator->wait_exit(deadline()), 0) << translator->out();
  ASSERT_NE(translator->out().find("NATS sink stopped"), std::string::npos) << translator->out();
  // A clean stop names the last frame taken, all of whose events the stream holds.
  std::uint64_t highest_stored = 0;
  for (const auto& event : read_stream(joined(servers_, ","), "TARNWELL"))
    highest_stored = std::max(highest_stored, nats::parse_message_id(event.msg_id)->seq);
  EXPECT_GE(std::stoull(read_file(cursor_path())), highest_stored);

  translator = start_translator();
  ASSERT_TRUE(wait_stored(expected_.size() / 2)) << translator->out();
  translator->signal(SIGKILL);
  translator->wait_exit(deadline());

  translator = start_translator();
  ASSERT_TRUE(wait_stored(expected_.size())) << translator->out();
  expect_exactly_the_corpus();
}

TEST_F(ServiceNats, NatsDownAtStartAndMidStreamLosesNothing) {
  start_relay(300);
  // No server yet: the translator waits for it without reading the relay, and says why.
  auto translator = start_translator("max_in_flight = 32\nack_timeout_ms = 500\n");
  ASSERT_TRUE(translator->wait_for_output("NATS sink not started", deadline()));
  EXPECT_NE(get("/health").body.find("NATS unreachable"), std::string::npos);

  server_.start();
  ASSERT_TRUE(wait_stored(expected_.size() / 3)) << translator->out();
  server_.kill();
  HttpReply health;
  ASSERT_TRUE(poll_until(deadline(), [&] {
    health = get("/health");
    return health.status == 503 && health.body.find("NATS") != std::string::npos;
  })) << health.body;
  // Down for a while: the pump reaches the in-flight bound and waits at it.
  ASSERT_TRUE(translator->wait_for_output("NATS in-flight bound reached", deadline()));
  server_.start();
  ASSERT_TRUE(wait_stored(expected_.size())) << translator->out();
  expect_exactly_the_corpus();
  ASSERT_TRUE(poll_until(deadline(), [&] { return get("/health").body == "ok"; }));
}

TEST_F(ServiceNats, StopsCleanlyWhileNatsCannotBeReached) {
  start_relay();
  auto translator = start_translator();
  ASSERT_TRUE(translator->wait_for_output("NATS sink not started", deadline()));
  translator->signal(SIGTERM);
  EXPECT_EQ(translator->wait_exit(deadline()), 0) << translator->out();
  EXPECT_FALSE(fs::exists(cursor_path())) << "nothing was taken, so nothing is named";
}

// Three routed nodes and an R3 stream: one node is killed mid-stream and comes back, and the
// stream still holds every event once.
TEST_F(ServiceNats, ReplicatedStreamTakesEveryEventOnceWhileANodeIsDown) {
  NatsCluster cluster(dir_.path());
  servers_ = cluster.urls();
  start_relay(300);
  // The cluster elects its JetStream leader a few seconds after the nodes start; the translator
  // tries again meanwhile.
  auto translator = start_translator("replicas = 3\nmax_in_flight = 64\nack_timeout_ms = 1000\n");
  ASSERT_TRUE(wait_stored(expected_.size() / 3)) << translator->out();
  cluster.node(0).kill();
  ASSERT_TRUE(wait_stored(2 * expected_.size() / 3)) << "no progress with one node down\n"
                                                     << translator->out();
  cluster.node(0).start();
  ASSERT_TRUE(wait_stored(expected_.size())) << translator->out();
  expect_exactly_the_corpus();
}

// Two ingests follow one relay into one stream with a duplicate window of a second. One is killed
// with SIGKILL and started again long after: its cursor lies far behind what the other published,
// beyond the window, and it replays from there. Then the other is killed, and the first carries
// on alone. The stream holds each event once, in relay order.
TEST_F(ServiceNats, TwoIngestsStoreEachEventOnceInRelayOrder) {
  server_.start();
  start_relay(60);
  struct Ingest {
    fs::path dir;
    int metrics_port = free_port();
    std::unique_ptr<ChildProcess> process{};
  };
  Ingest a{dir_.path() / "a"};
  Ingest b{dir_.path() / "b"};
  const std::string nats_extra = "duplicate_window_secs = 1\nack_timeout_ms = 1000\n";
  const auto start = [&](Ingest& ingest) {
    fs::create_directories(ingest.dir);
    ingest.process =
        start_ingest(ingest.dir, ingest.metrics_port, nats_extra, "cursor_flush_secs = 0\n");
  };
  start(a);
  start(b);
  ASSERT_TRUE(wait_stored(expected_.size() / 4)) << a.process->out();
  b.process->signal(SIGKILL);
  b.process->wait_exit(deadline());
  // Long past the duplicate window, as far as its cursor goes.
  ASSERT_TRUE(wait_stored(expected_.size() * 2 / 3)) << a.process->out();
  start(b);
  // It leaves out what the stream holds instead of storing it again.
  ASSERT_TRUE(poll_until(deadline(), [&] {
    return metric_value(
               http_request(static_cast<std::uint16_t>(b.metrics_port), "GET", "/metrics").body,
               "tarnwell_translator_nats_events_already_stored_total") > 0;
  })) << b.process->out();
  a.process->signal(SIGKILL);
  a.process->wait_exit(deadline());
  ASSERT_TRUE(wait_stored(expected_.size())) << b.process->out();
  // A moment for anything stored twice to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::vector<StoredEvent> stored = read_stream(server_.url(), "TARNWELL");
  std::string ids;
  for (const StoredEvent& event : stored)
    ids += event.msg_id + " ";
  ASSERT_EQ(stored.size(), expected_.size()) << ids << "\n" << a.process->out() << b.process->out();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::string payload = stored[i].payload;
    take_time_us(payload);
    ASSERT_EQ(payload, expected_[i]) << "stream sequence " << i + 1 << ", " << stored[i].msg_id;
  }
}

}  // namespace
}  // namespace tarnwell::testing
