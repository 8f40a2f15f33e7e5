// Faults of the NATS side while the translator streams: each heals by itself, without a restart,
// with /health and the log saying what holds the service back, and the stream ends up holding
// every event once.

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cbor_builder.hpp"
#include "service_nats.hpp"

namespace tarnwell::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class NatsFaults : public ServiceNats {
 public:
  // The table's steps reach these.
  using ServiceNats::server_;
  using ServiceNats::servers_;

  // Creates the stream as an operator might have, before the translator finds it.
  void create_stream(const std::function<void(jsStreamConfig&)>& shape) {
    with_jetstream([&](jsCtx* js) {
      jsStreamConfig config = ingest_stream_config();
      config.Storage = js_FileStorage;
      shape(config);
      const bool sealed = config.Sealed;
      config.Sealed = false;
      ASSERT_EQ(js_AddStream(nullptr, js, &config, nullptr, nullptr), NATS_OK);
      if (sealed) {
        config.Sealed = true;
        ASSERT_EQ(js_UpdateStream(nullptr, js, &config, nullptr, nullptr), NATS_OK);
      }
    });
  }
  void delete_stream() {
    with_jetstream(
        [](jsCtx* js) { ASSERT_EQ(js_DeleteStream(js, "TARNWELL", nullptr, nullptr), NATS_OK); });
  }
  void unlimit_stream() {
    with_jetstream([](jsCtx* js) {
      jsStreamInfo* info = nullptr;
      ASSERT_EQ(js_GetStreamInfo(&info, js, "TARNWELL", nullptr, nullptr), NATS_OK);
      info->Config->MaxMsgs = -1;
      EXPECT_EQ(js_UpdateStream(nullptr, js, info->Config, nullptr, nullptr), NATS_OK);
      jsStreamInfo_Destroy(info);
    });
  }
  void require_password(const std::string& password) {
    server_.write_config("authorization { user: tarnwell, password: " + password + " }\n");
  }
  bool health_says(const std::string& part) const {
    return poll_until(deadline(), [&] {
      const HttpReply health = get("/health");
      return health.status == 503 && health.body.find(part) != std::string::npos;
    });
  }
};

struct FaultCase {
  std::string name{};
  std::string nats_extra{};
  std::string translator_extra{};
  std::function<void(NatsFaults&)> before{};  // before the translator starts
  bool fault_after_a_third = true;            // or at once: the fault is there from the start
  std::function<void(NatsFaults&)> fault{};
  std::string health_while{};  // part of /health's 503 body while the fault lasts
  std::string log_while{};     // a line the fault makes the translator write
  std::function<void(NatsFaults&)> heal{};
  std::vector<std::string> never_logged{};
  bool stream_lost_a_part = false;  // the events stored before the fault went with the stream
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<FaultCase> fault_cases() {
  const std::string bound = "max_in_flight = 32\nack_timeout_ms = 500\n";
  return {
      {.name = "stream deleted mid-stream",
       .nats_extra = bound,
       .fault = [](NatsFaults& t) { t.delete_stream(); },
       .log_while = "the NATS stream was missing",
       .stream_lost_a_part = true},
      // Longer than twice upstream_timeout_secs at the in-flight bound: our own back-pressure,
      // not the relay's silence.
      {.name = "server frozen for 3 s",
       .nats_extra = bound,
       .translator_extra = "upstream_timeout_secs = 1\n",
       .fault =
           [](NatsFaults& t) {
             t.server_.signal(SIGSTOP);
             std::this_thread::sleep_for(seconds(3));
           },
       .health_while = "NATS",
       .log_while = "NATS in-flight bound reached",
       .heal = [](NatsFaults& t) { t.server_.signal(SIGCONT); },
       .never_logged = {"silent for", "upstream loop exited with error"}},
      // The client gives a connection up for good after the same authentication error twice.
      {.name = "credentials refused, then accepted again",
       .nats_extra = bound,
       .before =
           [](NatsFaults& t) {
             t.require_password("first");
             t.server_.start();
             t.servers_ = {t.server_.url("tarnwell", "first")};
           },
       .fault =
           [](NatsFaults& t) {
             t.require_password("second");
             t.server_.reload();
           },
       .health_while = "NATS connection",
       .log_while = "NATS connection closed; building a new one",
       .heal =
           [](NatsFaults& t) {
             t.require_password("first");
             t.server_.reload();
           }},
      {.name = "stream full, discarding new messages",
       .nats_extra = bound,
       .before =
           [](NatsFaults& t) {
             t.server_.start();
             t.create_stream([](jsStreamConfig& c) {
               c.MaxMsgs = 100;
               c.Discard = js_DiscardNew;
             });
           },
       .fault_after_a_third = false,
       .health_while = "NATS stream TARNWELL refuses events: maximum messages exceeded",
       .log_while = "NATS stream refuses events; intake waits",
       .heal = [](NatsFaults& t) { t.unlimit_stream(); }},
      {.name = "stream sealed",
       .nats_extra = bound,
       .before =
           [](NatsFaults& t) {
             t.server_.start();
             t.create_stream([](jsStreamConfig& c) { c.Sealed = true; });
           },
       .fault_after_a_third = false,
       .health_while = "stream TARNWELL is sealed",
       .log_while = "NATS sink not started",
       .heal = [](NatsFaults& t) { t.delete_stream(); }},
  };
}

class NatsFault : public NatsFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NatsFault, HealsByItselfAndTheStreamHoldsEveryEventOnce) {
  const FaultCase& c = GetParam();

  if (c.before) {
    c.before(*this);
  } else {
    server_.start();
  }
  start_relay(300);
  auto translator = start_translator(c.nats_extra, c.translator_extra);
  if (c.fault_after_a_third) {
    ASSERT_TRUE(wait_stored(expected_.size() / 3)) << translator->out();
  }
  if (c.fault) c.fault(*this);
  if (!c.health_while.empty()) {
    EXPECT_TRUE(health_says(c.health_while)) << get("/health").body;
  }
  if (!c.log_while.empty()) {
    EXPECT_TRUE(translator->wait_for_output(c.log_while, deadline())) << translator->out();
  }
  if (c.heal) c.heal(*this);
  if (c.stream_lost_a_part) {
    // How much went with the old stream depends on the moment: wait until the whole corpus was
    // taken and nothing awaits an answer.
    ASSERT_TRUE(poll_until(deadline(), [&] {
      const std::string exposition = get("/metrics").body;
      std::uint64_t emitted = 0;
      for (const char* kind : {"commit", "identity", "account"}) {
        emitted += metric_value(
            exposition,
            std::string("tarnwell_translator_events_emitted_total{kind=\"") + kind + "\"}");
      }
      return emitted >= expected_.size() &&
             exposition.find("\ntarnwell_translator_nats_events_in_flight 0\n") !=
                 std::string::npos;
    })) << translator->out();
  } else {
    ASSERT_TRUE(wait_stored(expected_.size())) << stored_count() << "\n" << translator->out();
  }
  EXPECT_TRUE(poll_until(deadline(), [&] { return get("/health").body == "ok"; }));
  expect_exactly_the_corpus(c.stream_lost_a_part ? std::nullopt : std::optional<std::size_t>(0));
  for (const std::string& line : c.never_logged)
    EXPECT_EQ(translator->out().find(line), std::string::npos) << line;
  translator->signal(SIGTERM);
  EXPECT_EQ(translator->wait_exit(deadline()), 0) << translator->out();
}

INSTANTIATE_TEST_SUITE_P(Table, NatsFault, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name;
                           for (const char c : info.param.name)
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// Three nodes, an R3 stream, the translator connected to a node that does not lead the stream:
// the leader is killed while the relay streams. Answers to what the dead leader had in hand never
// come; each such publish has its own deadline and is repeated to the new leader, so the cursor
// moves past the kill within a few election times, not never.
TEST_F(NatsFaults, LeaderKilledWhileConnectedToAnotherNode) {
  NatsCluster cluster(dir_.path());
  servers_ = cluster.urls();
  const std::string leader = create_replicated_stream();
  NatsNode* dead = cluster.node_named(leader);
  ASSERT_NE(dead, nullptr) << leader;
  const NatsNode* connected = &cluster.node(0) == dead ? &cluster.node(1) : &cluster.node(0);
  servers_ = {connected->url()};
  start_relay(300);
  auto translator =
      start_translator("replicas = 3\nack_timeout_ms = 1000\n", "cursor_flush_secs = 0\n");
  servers_ = {connected->url()};
  ASSERT_TRUE(wait_stored(expected_.size() / 3)) << translator->out();
  const std::uint64_t taken_at_kill =
      metric_value(get("/metrics").body, "tarnwell_translator_cursor_seq");
  dead->kill();
  ASSERT_TRUE(poll_until(Clock::now() + seconds(20),
                         [&] {
                           const std::string cursor = read_file(cursor_path());
                           return !cursor.empty() && std::stoull(cursor) > taken_at_kill;
                         }))
      << "cursor " << read_file(cursor_path()) << ", taken at the kill " << taken_at_kill << "\n"
      << translator->out();
  ASSERT_TRUE(wait_stored(expected_.size())) << translator->out();
  expect_exactly_the_corpus();
}

// One frame whose seq is the largest there is, among ordinary frames: every frame after it still
// reaches the stream, and the cursor goes on from the ordinary numbering. (A corpus without relay
// #error frames: a reconnect asking for the frames after 2^63-1 would get none.)
TEST_F(NatsFaults, AWildSequenceNumberHidesNothingAfterIt) {
  const std::filesystem::path plain = dir_.path() / "plain.frames";
  const std::filesystem::path frames = dir_.path() / "wild.frames";
  ChildProcess synth({kSynth.string(), "--frames", "300", "--seed", "31", "--without-relay-errors",
                      "--out", plain.string()},
                     dir_.path(), "synth");
  ASSERT_EQ(synth.wait_exit(deadline()), 0) << synth.err();
  {
    const std::string corpus_bytes = read_file(plain);
    std::ofstream out(frames, std::ios::binary);
    std::size_t at = 0;
    for (int i = 0; at + 4 <= corpus_bytes.size(); ++i) {
      std::uint32_t size = 0;
      std::memcpy(&size, corpus_bytes.data() + at, 4);
      out.write(corpus_bytes.data() + at, 4 + size);
      at += 4 + size;
      if (i != 100) continue;
      const Cbor wild = cat({map({{"op", uint(1)}, {"t", text("#identity")}}),
                             map({{"seq", integer(INT64_MAX)},
                                  {"did", text("did:plc:wild")},
                                  {"time", text("2024-04-05T19:34:38.901Z")}})});
      const auto wild_size = static_cast<std::uint32_t>(wild.size());
      const char prefix[4] = {static_cast<char>(wild_size), static_cast<char>(wild_size >> 8),
                              static_cast<char>(wild_size >> 16),
                              static_cast<char>(wild_size >> 24)};
      out.write(prefix, 4);
      out.write(reinterpret_cast<const char*>(wild.data()), wild_size);
    }
  }
  ChildProcess decode({kDecode.string(), frames.string(), "--time-us", "0"}, dir_.path(), "decode");
  ASSERT_EQ(decode.wait_exit(deadline()), 0) << decode.err();
  const std::vector<std::string> lines = lines_of(decode.out());
  const std::multiset<std::string> wanted(lines.begin(), lines.end());
  ASSERT_EQ(
      wanted.count(
          R"({"did":"did:plc:wild","time_us":0,"kind":"identity","identity":{"seq":9223372036854775807,"did":"did:plc:wild","time":"2024-04-05T19:34:38.901Z"}})"),
      1u);

  server_.start();
  start_relay(0, frames);
  auto translator = start_translator();
  ASSERT_TRUE(wait_stored(wanted.size())) << stored_count() << "\n" << translator->out();
  std::multiset<std::string> stored;
  for (StoredEvent& event : read_stream(server_.url(), "TARNWELL")) {
    take_time_us(event.payload);
    stored.insert(event.payload);
  }
  EXPECT_EQ(stored, wanted);
  translator->signal(SIGTERM);
  ASSERT_EQ(translator->wait_exit(deadline()), 0) << translator->out();
  EXPECT_EQ(read_file(cursor_path()), "8412000299\n");
}

// A NATS server that stops reading holds the translator's publishing thread in send() until the
// write deadline; a stop still ends within its bound, with status 0.
TEST_F(NatsFaults, StopEndsInTimeWhileTheServerIsFrozen) {
  server_.start();
  start_relay();
  auto translator = start_translator("max_in_flight = 64\n");
  ASSERT_TRUE(wait_stored(expected_.size() / 4)) << translator->out();
  server_.signal(SIGSTOP);
  ASSERT_TRUE(translator->wait_for_output("NATS in-flight bound reached", deadline()))
      << translator->out();
  const auto asked = Clock::now();
  translator->signal(SIGTERM);
  EXPECT_EQ(translator->wait_exit(asked + seconds(12)), 0) << translator->out();
  EXPECT_LT(Clock::now() - asked, seconds(12));
  server_.signal(SIGCONT);
}

}  // namespace
}  // namespace tarnwell::testing
