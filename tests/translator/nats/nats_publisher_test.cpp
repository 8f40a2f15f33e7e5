// The publisher against a real nats-server: each event stored once across repeats, nothing lost
// while the server is down, and the checks on a stream the operator made.

#include <nats/nats.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "nats/nats_publisher.hpp"
#include "nats_server.hpp"
#include "stream_contents.hpp"
#include "temp_dir.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;
using nats::NatsPublisher;
using std::chrono::milliseconds;
using std::chrono::seconds;

nats::NatsSettings settings_for(std::vector<std::string> servers) {
  nats::NatsSettings settings;
  settings.servers = std::move(servers);
  settings.max_in_flight = 256;
  settings.ack_timeout_ms = 1000;
  return settings;
}

// Every frame first..last stored with `per_frame` events, each exactly once.
void expect_each_once(const std::vector<StoredEvent>& stored, std::uint64_t last,
                      std::uint32_t per_frame) {
  std::set<std::string> ids;
  for (const auto& event : stored) {
    EXPECT_TRUE(ids.insert(event.msg_id).second) << "stored twice: " << event.msg_id;
    const auto id = nats::parse_message_id(event.msg_id);
    ASSERT_TRUE(id.has_value()) << event.msg_id;
    EXPECT_EQ(event.payload, R"({"seq":)" + std::to_string(id->seq) + R"(,"op":)" +
                                 std::to_string(id->index) + "}");
    EXPECT_EQ(event.subject, id->seq % 3 == 0 ? "tarnwell.commit.app.bsky.feed.like"
                                              : "tarnwell.commit.app.bsky.feed.post");
    EXPECT_EQ(event.did, "did:plc:abc");
  }
  EXPECT_EQ(ids.size(), last * per_frame);
}

TEST(NatsPublisher, StoresEachEventOnceWhenFramesArePublishedAgain) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  const auto settings = settings_for({server.url()});
  {
    auto first = NatsPublisher::start(settings, std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(publish_frames(**first, 1, 200, 3));
    // A frame without events completes at once, behind the frames before it.
    // Offered like the pump offers it: the frames before may still fill the in-flight bound.
    ASSERT_TRUE(publish_frames(**first, 201, 201, 0));
    ASSERT_TRUE((*first)->flush(seconds(10)));
    EXPECT_EQ((*first)->watermark(), 201u);
    EXPECT_EQ((*first)->try_publish_frame(150, {}), nats::PublishOutcome::Stale);
    const auto counters = (*first)->counters();
    EXPECT_EQ(counters.acknowledged, 600u);
    EXPECT_EQ(counters.in_flight, 0u);
  }
  // A restart from an older cursor publishes the same message ids again.
  auto second = NatsPublisher::start(settings, 99);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)->watermark(), 99u);
  ASSERT_TRUE(publish_frames(**second, 100, 200, 3));
  ASSERT_TRUE((*second)->flush(seconds(10)));
  EXPECT_EQ((*second)->watermark(), 200u);

  expect_each_once(read_stream(server.url(), "TARNWELL"), 200, 3);
}

TEST(NatsPublisher, LosesNothingWhileTheServerIsDown) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  auto publisher = NatsPublisher::start(settings_for({server.url()}), std::nullopt);
  ASSERT_TRUE(publisher) << publisher.error().message;
  NatsPublisher& sink = **publisher;

  constexpr std::uint64_t kFrames = 3000;
  bool finished = false;
  std::thread pump([&] { finished = publish_frames(sink, 1, kFrames, 2); });
  const auto deadline = Clock::now() + seconds(20);
  ASSERT_TRUE(poll_until(deadline, [&] { return sink.watermark().value_or(0) >= 300; }));
  server.kill();
  ASSERT_TRUE(poll_until(deadline, [&] { return !sink.connected(); }));
  const auto held = sink.watermark();
  EXPECT_FALSE(sink.health().healthy);
  // While the server is away the cursor cannot move past what it stored.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(sink.watermark(), held);
  server.start();

  pump.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(sink.flush(seconds(20)));
  EXPECT_EQ(sink.watermark(), kFrames);
  EXPECT_TRUE(sink.health().healthy) << sink.health().reason;
  expect_each_once(read_stream(server.url(), "TARNWELL"), kFrames, 2);
}

TEST(NatsPublisher, UsesAnExistingStreamOnlyIfItTakesThePrefix) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, server.url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  const auto add = [&](const char* name, const char* subject) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name;
    config.Subjects = &subject;
    config.SubjectsLen = 1;
    config.Storage = js_MemoryStorage;
    return js_AddStream(nullptr, js, &config, nullptr, nullptr);
  };
  ASSERT_EQ(add("OTHER", "elsewhere.>"), NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);

  auto settings = settings_for({server.url()});
  settings.stream = "OTHER";
  auto refused = NatsPublisher::start(settings, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "stream OTHER does not take the subjects tarnwell.>");
  settings.stream = "TARNWELL";
  ASSERT_TRUE(NatsPublisher::start(settings, std::nullopt));  // creates it
  auto again = NatsPublisher::start(settings, std::nullopt);  // finds it
  ASSERT_TRUE(again) << again.error().message;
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

TEST(NatsPublisher, ADuplicateAnswerWithoutASequenceIsNoAcknowledgement) {
  TempDir dir;
  const int port = free_loopback_port();
  ChildProcess server({"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)},
                      dir.path(), "plain");
  ASSERT_TRUE(poll_until(Clock::now() + seconds(10), [&] { return port_accepts(port); }));
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  UnconfirmedDuplicateLeader leader(url);
  auto publisher = NatsPublisher::start(settings_for({url}), std::nullopt);
  ASSERT_TRUE(publisher) << publisher.error().message;

  ASSERT_TRUE(publish_frames(**publisher, 1, 1, 2));
  bool early = false;
  ASSERT_TRUE(poll_until(Clock::now() + seconds(20), [&] {
    const bool done = (*publisher)->watermark() == 1u;
    early = early || (done && !leader.confirmed());
    return done;
  }));
  EXPECT_FALSE(early) << "the frame counted as stored on answers that named no sequence";
  const auto counters = (*publisher)->counters();
  EXPECT_EQ(counters.unconfirmed, 2u);
  EXPECT_EQ(counters.acknowledged, 2u);
}

TEST(NatsPublisher, StartFailsWithoutAServer) {
  auto settings =
      settings_for({"nats://user:secret@127.0.0.1:" + std::to_string(free_loopback_port())});
  auto refused = NatsPublisher::start(settings, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("connect to NATS at nats://***@127.0.0.1:"),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell
