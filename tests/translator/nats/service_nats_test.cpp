// The translator with a [translator.nats] table against a real nats-server: tarnwell-replay
// serves a tarnwell-synth corpus, and the stream must end up holding exactly what tarnwell-decode
// prints for it, each event once, through restarts, a kill -9 and NATS outages.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "event_lines.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "live_service.hpp"
#include "nats/nats_subjects.hpp"
#include "nats_server.hpp"
#include "promtool.hpp"
#include "stream_contents.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kFrames = 400;
// Its first frames hold a relay #error frame and an #info frame: a reconnect at the cursor.
constexpr int kSeed = 30;

// The "did" of an event line, which is the line's first key.
std::string did_of(const std::string& line) {
  const std::size_t start = line.find("\"did\":\"") + 7;
  return line.substr(start, line.find('"', start) - start);
}

std::string subject_of(const std::string& line) {
  if (line.find("\"kind\":\"identity\"") != std::string::npos) return "tarnwell.identity";
  if (line.find("\"kind\":\"account\"") != std::string::npos) return "tarnwell.account";
  const std::size_t start = line.find("\"collection\":\"") + 14;
  return nats::commit_subject("tarnwell", line.substr(start, line.find('"', start) - start));
}

// The value of one series in an exposition; 0 when absent.
std::uint64_t metric_value(const std::string& exposition, const std::string& series) {
  const std::size_t at = exposition.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stoull(exposition.substr(at + series.size() + 2));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts)
    out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

class ServiceNats : public ::testing::Test {
 protected:
  // The corpus, kept in the build tree: the generator's set-up takes seconds under the
  // sanitizers, and every test of this file (each its own process under ctest) needs the same
  // frames. Made under a temporary name and renamed, so that tests running at once agree.
  static fs::path corpus() {
    return kBin /
           ("tests/synth-" + std::to_string(kSeed) + "-" + std::to_string(kFrames) + ".frames");
  }
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    if (!fs::exists(corpus())) {
      const fs::path made = scratch_->path() / "corpus.frames";
      ChildProcess synth({kSynth.string(), "--frames", std::to_string(kFrames), "--seed",
                          std::to_string(kSeed), "--out", made.string()},
                         scratch_->path(), "synth");
      if (synth.wait_exit(deadline()) != 0) return;
      const fs::path temporary = corpus().string() + "." + std::to_string(::getpid());
      fs::copy_file(made, temporary);
      fs::rename(temporary, corpus());
    }
    ChildProcess decode({kDecode.string(), corpus().string(), "--time-us", "0"}, scratch_->path(),
                        "decode");
    if (decode.wait_exit(deadline()) == 0) expected_ = lines_of(decode.out());
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    for (const fs::path& program : {kTranslator, kReplay, kDecode, kTail, kSynth}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "not built: " << program;
    }
    ASSERT_GT(expected_.size(), static_cast<std::size_t>(kFrames) / 2);
  }

  static Clock::time_point deadline() { return Clock::now() + seconds(30); }

  // Serves the corpus, as fast as the translator reads or at `rate` frames per second.
  void start_relay(int rate = 0) {
    std::vector<std::string> args{kReplay.string(), corpus().string(), "--bind",
                                  "127.0.0.1:" + std::to_string(relay_port_)};
    if (rate != 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    relay_ = std::make_unique<ChildProcess>(args, dir_.path(), "replay");
    ASSERT_TRUE(relay_->wait_for_output("listening on", deadline()));
  }

  std::unique_ptr<ChildProcess> start_translator(const std::string& nats_extra = "") {
    const fs::path config = dir_.path() / "tarnwell.toml";
    std::ofstream(config) << "[logging]\nlevel = \"info\"\n"
                          << "[translator]\nupstream_url = \"ws://127.0.0.1:" << relay_port_
                          << "/xrpc/com.atproto.sync.subscribeRepos\"\n"
                          << "cursor_path = \"" << cursor_path().string() << "\"\n"
                          << "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 200\n"
                          << "ipc_socket_path = \"" << (dir_.path() / "events.sock").string()
                          << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port_
                          << "\"\n[translator.nats]\nservers = [\"" << joined(servers_, "\", \"")
                          << "\"]\n"
                          << nats_extra;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kTranslator.string(), "--config", config.string()}, dir_.path(),
        "translator-" + std::to_string(++runs_));
  }

  fs::path cursor_path() const { return dir_.path() / "cursor"; }
  std::uint64_t stored_count() const {
    return stream_message_count(joined(servers_, ","), "TARNWELL");
  }
  bool wait_stored(std::uint64_t count) const {
    return poll_until(deadline(), [&] { return stored_count() >= count; });
  }
  HttpReply get(std::string_view target) const {
    return http_request(static_cast<std::uint16_t>(metrics_port_), "GET", target);
  }

  // The stream holds every event of the corpus once, in relay order by message id, with the
  // payload tarnwell-decode prints (time_us aside), its subject and its DID header.
  void expect_exactly_the_corpus() const {
    std::vector<StoredEvent> stored = read_stream(joined(servers_, ","), "TARNWELL");
    std::map<nats::MessageIdParts, StoredEvent> by_id;
    for (auto& event : stored) {
      const auto id = nats::parse_message_id(event.msg_id);
      ASSERT_TRUE(id.has_value()) << event.msg_id;
      EXPECT_TRUE(by_id.emplace(*id, std::move(event)).second) << "stored twice: " << event.msg_id;
    }
    ASSERT_EQ(by_id.size(), expected_.size());
    std::size_t i = 0;
    for (auto& [id, event] : by_id) {
      std::string payload = event.payload;
      EXPECT_GT(take_time_us(payload), 0) << event.msg_id;
      ASSERT_EQ(payload, expected_[i]) << "event " << i << ", " << event.msg_id;
      EXPECT_EQ(event.subject, subject_of(payload)) << event.msg_id;
      EXPECT_EQ(event.did, did_of(payload)) << event.msg_id;
      ++i;
    }
  }

  TempDir dir_;
  NatsNode server_{dir_.path(), "nats"};
  // The servers the translator and the checks use: the single one unless a test says otherwise.
  std::vector<std::string> servers_{server_.url()};
  int relay_port_ = free_port();
  int metrics_port_ = free_port();
  int runs_ = 0;
  static inline TempDir* scratch_ = nullptr;
  static inline std::vector<std::string> expected_;
  std::unique_ptr<ChildProcess> relay_;
};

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

}  // namespace
}  // namespace tarnwell::testing
