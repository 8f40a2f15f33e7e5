// The NATS sink against a real nats-server: each event stored once across repeats, nothing lost
// while the server is down, and the checks on a stream the operator made.

#include <nats/nats.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "nats/nats_sink.hpp"
#include "nats_server.hpp"
#include "stream_contents.hpp"
#include "temp_dir.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;
using nats::NatsSink;
using std::chrono::milliseconds;
using std::chrono::seconds;

nats::NatsSettings settings_for(std::vector<std::string> servers) {
  nats::NatsSettings settings;
  settings.servers = std::move(servers);
  settings.max_in_flight = 256;
  settings.ack_timeout_ms = 1000;
  settings.max_bytes = std::uint64_t{1} << 30;  // reserved on the test server's disk
  return settings;
}

std::unique_ptr<NatsSink> start_sink(const nats::NatsSettings& settings) {
  return NatsSink::start(settings, std::make_shared<sink::IntakeGate>(), 20, 200);
}

Clock::time_point soon(seconds patience = seconds(20)) {
  return Clock::now() + patience;
}

// Every frame first..last stored with `per_frame` events, each exactly once.
void expect_each_once(const std::vector<StoredEvent>& stored, std::uint64_t first,
                      std::uint64_t last, std::uint32_t per_frame) {
  std::set<std::string> ids;
  for (const auto& event : stored) {
    EXPECT_TRUE(ids.insert(event.msg_id).second) << "stored twice: " << event.msg_id;
    const auto id = nats::parse_message_id(event.msg_id);
    ASSERT_TRUE(id.has_value()) << event.msg_id;
    EXPECT_EQ(event.payload, frame_event_payload(id->seq, id->index));
    EXPECT_EQ(event.subject, id->seq % 3 == 0 ? "tarnwell.commit.app.bsky.feed.like"
                                              : "tarnwell.commit.app.bsky.feed.post");
    EXPECT_EQ(event.did, "did:plc:abc");
  }
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    for (std::uint32_t i = 0; i < per_frame; ++i)
      EXPECT_TRUE(ids.contains(nats::message_id(seq, i))) << "missing " << seq << ":" << i;
  }
}

TEST(NatsSink, StoresEachEventOnceWhenFramesArePublishedAgain) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  const auto settings = settings_for({server.url()});
  {
    auto first = start_sink(settings);
    ASSERT_TRUE(first->wait_until_ready(soon())) << first->problem();
    ASSERT_TRUE(publish_frames(*first, 1, 200, 3));
    // A frame without events is durable once those before it are.
    ASSERT_TRUE(publish_frames(*first, 201, 201, 0));
    ASSERT_TRUE(first->wait_until_settled(soon()));
    EXPECT_EQ(first->durable_position(), 201u);
    const auto counters = first->counters();
    EXPECT_EQ(counters.acknowledged, 600u);
    EXPECT_EQ(counters.in_flight, 0u);
    first->finish(soon());
  }
  // A restart from an older cursor publishes the same message ids again: the sink learns from
  // the stream where the ids stand, and tells the relay's replay from a restarted numbering.
  auto second = start_sink(settings);
  ASSERT_TRUE(second->wait_until_ready(soon()));
  second->connection_starting(99);
  ASSERT_TRUE(publish_frames(*second, 100, 200, 3));
  ASSERT_TRUE(second->wait_until_settled(soon()));
  EXPECT_EQ(second->durable_position(), 200u);

  const auto stored = read_stream(server.url(), "TARNWELL");
  EXPECT_EQ(stored.size(), 600u);
  expect_each_once(stored, 1, 200, 3);
}

// A relay whose numbering restarted lower sends new events under old numbers: they get ids of a
// new series, which a restarted service goes on with, telling its replay from new events.
TEST(NatsSink, ARelayWhoseNumberingRestartedLowerGetsIdsOfANewSeries) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  const auto settings = settings_for({server.url()});
  {
    auto sink = start_sink(settings);
    ASSERT_TRUE(sink->wait_until_ready(soon())) << sink->problem();
    sink->connection_starting(std::nullopt);
    ASSERT_TRUE(publish_frames(*sink, 1, 10, 2));
    sink->connection_starting(10);
    ASSERT_TRUE(publish_frames(*sink, 1, 4, 2, seconds(30), 10));
    ASSERT_TRUE(sink->wait_until_settled(soon()));
    sink->finish(soon());
  }
  auto again = start_sink(settings);
  ASSERT_TRUE(again->wait_until_ready(soon())) << again->problem();
  again->connection_starting(2);
  ASSERT_TRUE(publish_frames(*again, 3, 6, 2));
  ASSERT_TRUE(again->wait_until_settled(soon()));

  std::multiset<std::string> stored_ids;
  for (const auto& event : read_stream(server.url(), "TARNWELL"))
    stored_ids.insert(event.msg_id);
  std::multiset<std::string> expected;
  for (std::uint64_t seq = 1; seq <= 10; ++seq)
    for (std::uint32_t i = 0; i < 2; ++i)
      expected.insert(nats::message_id(seq, i));
  for (std::uint64_t seq = 1; seq <= 6; ++seq)
    for (std::uint32_t i = 0; i < 2; ++i)
      expected.insert(nats::message_id(seq, i, 1));
  EXPECT_EQ(stored_ids, expected);
}

TEST(NatsSink, LosesNothingWhileTheServerIsDown) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  auto sink = start_sink(settings_for({server.url()}));
  ASSERT_TRUE(sink->wait_until_ready(soon()));

  constexpr std::uint64_t kFrames = 3000;
  bool finished = false;
  std::thread pump([&] { finished = publish_frames(*sink, 1, kFrames, 2); });
  ASSERT_TRUE(poll_until(soon(), [&] { return sink->durable_position() >= 300; }));
  server.kill();
  ASSERT_TRUE(poll_until(soon(), [&] { return !sink->problem().empty(); }));
  const auto held = sink->durable_position();
  // While the server is away the durable point cannot move past what it stored.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(sink->durable_position(), held);
  server.start();

  pump.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(sink->wait_until_settled(soon()));
  EXPECT_EQ(sink->durable_position(), kFrames);
  EXPECT_EQ(sink->problem(), "");
  expect_each_once(read_stream(server.url(), "TARNWELL"), 1, kFrames, 2);
}

// A relay seq far above the rest (here the largest there is) is one frame among the others:
// the frames after it are published and the durable point follows the order of frames.
TEST(NatsSink, AWildSequenceNumberDoesNotHideTheFramesAfterIt) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  auto sink = start_sink(settings_for({server.url()}));
  ASSERT_TRUE(sink->wait_until_ready(soon()));
  const auto wild = frame_events(INT64_MAX, 1);
  ASSERT_TRUE(publish_frames(*sink, 1, 5, 1));
  ASSERT_TRUE(sink->offer({6, INT64_MAX, wild}));
  for (std::uint64_t position = 7; position <= 11; ++position) {
    const auto events = frame_events(position, 1);
    ASSERT_TRUE(sink->offer({position, static_cast<std::int64_t>(position), events}));
  }
  ASSERT_TRUE(sink->wait_until_settled(soon()));
  EXPECT_EQ(sink->durable_position(), 11u);
  EXPECT_EQ(read_stream(server.url(), "TARNWELL").size(), 11u);
}

TEST(NatsSink, ChecksAnExistingStreamAndSaysWhyItCannotStart) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, server.url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  const auto add = [&](const char* name, const char* subject, bool sealed) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name;
    config.Subjects = &subject;
    config.SubjectsLen = 1;
    config.Storage = js_MemoryStorage;
    natsStatus s = js_AddStream(nullptr, js, &config, nullptr, nullptr);
    if (s == NATS_OK && sealed) {
      config.Sealed = true;
      s = js_UpdateStream(nullptr, js, &config, nullptr, nullptr);
    }
    return s;
  };
  ASSERT_EQ(add("OTHER", "elsewhere.>", false), NATS_OK);
  ASSERT_EQ(add("SEALED", "sealed.>", true), NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);

  struct Case {
    std::string stream;
    std::string prefix;
    std::string problem;
  };
  const Case cases[] = {
      {"OTHER", "tarnwell",
       "NATS stream not usable: stream OTHER does not take the subjects tarnwell.>"},
      {"SEALED", "sealed", "NATS stream not usable: stream SEALED is sealed and takes no events"},
  };
  for (const Case& c : cases) {
    auto settings = settings_for({server.url()});
    settings.stream = c.stream;
    settings.subject_prefix = c.prefix;
    auto refused = start_sink(settings);
    ASSERT_TRUE(poll_until(soon(), [&] { return refused->problem() == c.problem; }))
        << refused->problem();
    EXPECT_FALSE(refused->accepting());
  }
  auto settings = settings_for({server.url()});
  auto created = start_sink(settings);
  ASSERT_TRUE(created->wait_until_ready(soon())) << created->problem();
}

// An operator's stream with a max_msg_size below some events: those are dropped from the stream,
// counted and logged, and the rest goes on (the durable point moves past them).
TEST(NatsSink, AnEventTheStreamRefusesForItsSizeIsDroppedAndTheRestGoesOn) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  {
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, server.url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    const char* subject = "tarnwell.>";
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "TARNWELL";
    config.Subjects = &subject;
    config.SubjectsLen = 1;
    config.MaxMsgSize = 2000;
    config.Duplicates = std::int64_t{60} * 1'000'000'000;
    ASSERT_EQ(js_AddStream(nullptr, js, &config, nullptr, nullptr), NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
  }
  auto sink = start_sink(settings_for({server.url()}));
  ASSERT_TRUE(sink->wait_until_ready(soon())) << sink->problem();
  ASSERT_TRUE(publish_frames(*sink, 1, 5, 2));
  decode::EventView big;
  big.did = "did:plc:abc";
  big.kind = decode::EventKind::Identity;
  big.identity.emplace();
  big.identity->did = big.did;
  const std::string time(3000, 't');
  big.identity->time = time;
  const std::vector<sink::EventItem> events{frame_events(6, 1)[0],
                                            sink::make_outbound(big, {}, 1).value()};
  ASSERT_TRUE(sink->offer({6, 6, events}));
  ASSERT_TRUE(publish_frames(*sink, 7, 10, 2));
  ASSERT_TRUE(sink->wait_until_settled(soon()));
  EXPECT_EQ(sink->durable_position(), 10u);
  EXPECT_EQ(sink->counters().refused_size, 1u);
  EXPECT_EQ(sink->problem(), "");
  EXPECT_EQ(read_stream(server.url(), "TARNWELL").size(), 19u);
}

TEST(NatsSink, SaysWhichServersItCannotReachWithoutTheirCredentials) {
  auto settings =
      settings_for({"nats://user:secret@127.0.0.1:" + std::to_string(free_loopback_port())});
  auto sink = start_sink(settings);
  ASSERT_TRUE(poll_until(soon(), [&] { return sink->problem() != "NATS sink starting"; }));
  const std::string problem = sink->problem();
  EXPECT_NE(problem.find("NATS unreachable: connect to NATS at nats://***@127.0.0.1:"),
            std::string::npos)
      << problem;
  EXPECT_EQ(problem.find("secret"), std::string::npos);
  EXPECT_FALSE(sink->accepting());
  EXPECT_FALSE(sink->offer({1, 1, {}}));
}

// Stands in for a clustered stream's leader on a server without JetStream: answers the stream
// look-up, and every publish first as "a duplicate of a copy not stored yet" (sequence 0), the
// answer a leader gives while the first copy is still being replicated, and then as stored.
class UnconfirmedDuplicateLeader {
 public:
  explicit UnconfirmedDuplicateLeader(const std::string& url) {
    natsConnection_ConnectTo(&connection_, url.c_str());
    natsConnection_Subscribe(&info_, connection_, "$JS.API.STREAM.INFO.TARNWELL", on_info, this);
    natsConnection_Subscribe(&publishes_, connection_, "tarnwell.>", on_publish, this);
    natsConnection_Flush(connection_);
  }
  ~UnconfirmedDuplicateLeader() {
    natsSubscription_Destroy(publishes_);
    natsSubscription_Destroy(info_);
    natsConnection_Destroy(connection_);
  }
  // Set before the first answer that names a stream sequence is sent.
  bool confirmed() const { return confirmed_; }

 private:
  static void on_info(natsConnection* connection, natsSubscription*, natsMsg* msg, void*) {
    natsConnection_PublishString(
        connection, natsMsg_GetReply(msg),
        R"({"config":{"name":"TARNWELL","subjects":["tarnwell.>"]},"state":{"messages":0}})");
    natsMsg_Destroy(msg);
  }
  static void on_publish(natsConnection* connection, natsSubscription*, natsMsg* msg,
                         void* closure) {
    auto* self = static_cast<UnconfirmedDuplicateLeader*>(closure);
    const bool first = self->answered_.insert(header(msg, nats::kMsgIdHeader)).second;
    if (!first) self->confirmed_ = true;
    natsConnection_PublishString(connection, natsMsg_GetReply(msg),
                                 first ? R"({"stream":"TARNWELL","seq":0,"duplicate":true})"
                                       : R"({"stream":"TARNWELL","seq":7,"duplicate":true})");
    natsMsg_Destroy(msg);
  }

  natsConnection* connection_ = nullptr;
  natsSubscription* info_ = nullptr;
  natsSubscription* publishes_ = nullptr;
  std::set<std::string> answered_;  // touched only on the subscription's delivery thread
  std::atomic<bool> confirmed_{false};
};

TEST(NatsSink, ADuplicateAnswerWithoutASequenceIsNoAcknowledgement) {
  TempDir dir;
  const int port = free_loopback_port();
  ChildProcess server({"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)},
                      dir.path(), "plain");
  ASSERT_TRUE(poll_until(Clock::now() + seconds(10), [&] { return port_accepts(port); }));
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  UnconfirmedDuplicateLeader leader(url);
  auto sink = start_sink(settings_for({url}));
  ASSERT_TRUE(sink->wait_until_ready(soon())) << sink->problem();

  ASSERT_TRUE(publish_frames(*sink, 1, 1, 2));
  bool early = false;
  ASSERT_TRUE(poll_until(soon(), [&] {
    const bool done = sink->durable_position() == 1u;
    early = early || (done && !leader.confirmed());
    return done;
  }));
  EXPECT_FALSE(early) << "the frame counted as stored on answers that named no sequence";
  const auto counters = sink->counters();
  EXPECT_EQ(counters.unconfirmed, 2u);
  EXPECT_EQ(counters.acknowledged, 2u);
}

}  // namespace
}  // namespace tarnwell
