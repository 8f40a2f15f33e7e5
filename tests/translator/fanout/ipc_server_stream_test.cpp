// What subscribers of a running IPC server receive, over real Unix sockets.

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "fanout/ipc_server.hpp"
#include "fanout/ring_sink.hpp"
#include "ipc_client.hpp"
#include "log_capture.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;
using local_stream = boost::asio::local::stream_protocol;

std::string payload_of(const decode::JetstreamEvent& event) {
  return ipc::encode_event(event).value();
}

// Probes carry a negative time_us so that they cannot be mistaken for the events under test.
constexpr std::int64_t kProbe = -1;

class IpcServerStream : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "tarnwell.sock";
    server_ = boost::asio::co_spawn(runtime_.context, run_ipc_server(path_, sender_),
                                    boost::asio::use_future);
  }

  // Sends probes until `client`'s subscription exists and a probe reached it; the next frame
  // the client reads after skip_probes is the first event sent after this returns.
  void wait_until_subscribed(const std::vector<int>& clients) {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      ASSERT_LT(Clock::now(), deadline) << "subscriber never received a probe";
      sender_.send(framed(make_event(kProbe)));
      bool all = true;
      for (int fd : clients)
        all = all && wait_readable(fd, Clock::now() + std::chrono::milliseconds(2));
      if (all) return;
    }
  }

  static Frame next_event_frame(int fd) {
    const std::string probe = payload_of(make_event(kProbe));
    for (;;) {
      Frame frame = read_frame(fd);
      if (frame.status != ReadStatus::Ok || frame.payload != probe) return frame;
    }
  }

  LogCapture log_;  // first in, last out: it sees every line of the runtime
  TempDir dir_;
  std::filesystem::path path_;
  EventRing::Sender sender_ = EventRing::create(64).value();
  Runtime runtime_;
  std::future<TaskResult> server_;
};

TEST_F(IpcServerStream, FirstFrameIsTheFirstEventSentAfterTheSubscription) {
  EXPECT_FALSE(sender_.send(framed(make_event(100))))
      << "no subscriber yet: the event is discarded";
  FileDescriptor client = connect_client(path_);
  ASSERT_TRUE(client);
  // The subscription is made right after the accept; the first send that finds it is the
  // first event this subscriber may see.
  std::int64_t first = 200;
  const auto deadline = Clock::now() + kDeadline;
  while (!sender_.send(framed(make_event(first)))) {
    ASSERT_LT(Clock::now(), deadline);
    ++first;
  }
  sender_.send(framed(make_event(first + 1)));

  const Frame a = read_frame(client.get());
  ASSERT_EQ(a.status, ReadStatus::Ok);
  EXPECT_EQ(a.length, a.payload.size());
  EXPECT_EQ(a.payload, payload_of(make_event(first)));
  EXPECT_EQ(read_frame(client.get()).payload, payload_of(make_event(first + 1)));

  EXPECT_EQ(log_.count({R"("level":"INFO")", R"({"message":"IPC socket listening","path":")" +
                                                 path_.string() + R"("})"}),
            1);
  EXPECT_EQ(log_.count({R"("level":"INFO")", R"({"message":"IPC subscriber connected"})"}), 1);
}

TEST_F(IpcServerStream, TwoSubscribersGetIdenticalFramesInSendOrder) {
  FileDescriptor a = connect_client(path_);
  FileDescriptor b = connect_client(path_);
  ASSERT_TRUE(a && b);
  wait_until_subscribed({a.get(), b.get()});

  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i)
    sender_.send(framed(make_event(i, 10 + 97 * i)));
  for (int fd : {a.get(), b.get()}) {
    for (int i = 0; i < kEvents; ++i) {
      const Frame frame = next_event_frame(fd);
      ASSERT_EQ(frame.status, ReadStatus::Ok);
      ASSERT_EQ(frame.payload, payload_of(make_event(i, 10 + 97 * i))) << "event " << i;
    }
  }
}

// A subscriber that stops reading holds up nobody: its writes wait, the others stream on.
TEST_F(IpcServerStream, StalledSubscriberBlocksOnlyItself) {
  FileDescriptor stalled = connect_client(path_);
  FileDescriptor reader = connect_client(path_);
  ASSERT_TRUE(stalled && reader);
  wait_until_subscribed({stalled.get(), reader.get()});

  // Far more than the stalled connection's socket buffers can take, but within the channel.
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) {
    sender_.send(framed(make_event(i, 64 * 1024)));
    const Frame frame = next_event_frame(reader.get());
    ASSERT_EQ(frame.status, ReadStatus::Ok) << "event " << i;
    ASSERT_EQ(frame.payload, payload_of(make_event(i, 64 * 1024))) << "event " << i;
  }
}

TEST_F(IpcServerStream, BytesFromASubscriberAreIgnored) {
  FileDescriptor client = connect_client(path_);
  ASSERT_TRUE(client);
  const std::string noise(4096, 'z');
  ASSERT_EQ(::send(client.get(), noise.data(), noise.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(noise.size()));
  wait_until_subscribed({client.get()});
  sender_.send(framed(make_event(7)));
  EXPECT_EQ(next_event_frame(client.get()).payload, payload_of(make_event(7)));
}

// The server learns of a closed subscriber only by writing to it, and then lets it go.
// A subscriber that hangs up on a quiet stream is gone at once, not at the next event: its
// descriptor is freed, and connect/close churn cannot exhaust the process's descriptors.
TEST_F(IpcServerStream, HangUpOnAQuietStreamFreesTheSubscriberAtOnce) {
  // The runtime and listener are fully set up once one subscriber is served.
  FileDescriptor staying = connect_client(path_);
  wait_until_subscribed({staying.get()});
  const std::size_t descriptors_before = open_descriptor_count();
  for (int i = 0; i < 5000; ++i) {
    FileDescriptor client = connect_client(path_);
    ASSERT_TRUE(client) << i;
  }
  const auto deadline = Clock::now() + kDeadline;
  while (open_descriptor_count() > descriptors_before) {
    ASSERT_LT(Clock::now(), deadline)
        << open_descriptor_count() << " open, " << descriptors_before << " before";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "lost subscribers must not end the server";
  EXPECT_EQ(log_.count({"IPC subscriber gone"}), 0) << "an end of file is an orderly hang-up";
  sender_.send(framed(make_event(2)));
  EXPECT_EQ(next_event_frame(staying.get()).payload, payload_of(make_event(2)));
}

// serve_subscriber over a socket pair whose far end the test controls.
struct Pair {
  FileDescriptor server;
  FileDescriptor client;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = FileDescriptor(fds[0]);
      client = FileDescriptor(fds[1]);
    }
  }
};

std::future<void> serve(Runtime& runtime, Pair& pair, EventRing::Subscription sub) {
  local_stream::socket socket(runtime.context, local_stream(), pair.server.release());
  return boost::asio::co_spawn(boost::asio::make_strand(runtime.context),
                               serve_subscriber(std::move(socket), std::move(sub)),
                               boost::asio::use_future);
}

// The smallest socket buffers the kernel grants: the server's writes then fill them at once.
bool shrink_buffers(Pair& pair) {
  const int small = 4096;
  return ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0 &&
         ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0;
}

TEST(ServeSubscriber, StalledReaderGetsOneLagNoticeAndResumesAtTheOldestHeldEvent) {
  constexpr std::uint64_t kCapacity = 8;
  constexpr std::int64_t kOverwritten = 5;
  LogCapture log;
  auto sender = EventRing::create(kCapacity).value();
  // Sent as the frame pump sends, through the ring's sink: it counts what the ring overwrites
  // before the subscriber read it.
  fanout::RingSink ring(sender);
  const auto send = [&ring](EventRing::Item item) {
    ring.offer({0, std::nullopt, {&item, 1}});
    ring.end_burst();
  };
  Runtime runtime;
  Pair pair;
  ASSERT_TRUE(shrink_buffers(pair));
  auto done = serve(runtime, pair, sender.subscribe());
  auto& lag = metrics::events_dropped().with("ipc_lag");
  const std::uint64_t lag_before = lag.get();

  // Event 0 is far larger than both socket buffers: once its first bytes arrive, the subscriber
  // is stuck writing it, and everything sent now piles up in the channel.
  const auto big = make_event(0, 1 << 20);
  send(framed(big));
  ASSERT_TRUE(wait_readable(pair.client.get(), Clock::now() + kDeadline));
  for (std::int64_t i = 1; i <= static_cast<std::int64_t>(kCapacity) + kOverwritten; ++i)
    send(framed(make_event(i)));
  // Counted as the ring passed the subscriber, before it read anything more.
  EXPECT_EQ(lag.get() - lag_before, static_cast<std::uint64_t>(kOverwritten));

  EXPECT_EQ(read_frame(pair.client.get()).payload, payload_of(big));
  for (std::int64_t i = 1 + kOverwritten; i <= static_cast<std::int64_t>(kCapacity) + kOverwritten;
       ++i) {
    const Frame frame = read_frame(pair.client.get());
    ASSERT_EQ(frame.status, ReadStatus::Ok);
    ASSERT_EQ(frame.payload, payload_of(make_event(i))) << "event " << i;
  }
  send(framed(make_event(99)));
  EXPECT_EQ(read_frame(pair.client.get()).payload, payload_of(make_event(99)));
  EXPECT_EQ(lag.get() - lag_before, static_cast<std::uint64_t>(kOverwritten)) << "counted once";
  EXPECT_EQ(log.count({"IPC subscriber lagged"}), 1);
  EXPECT_EQ(log.count({R"("level":"WARN")", R"({"message":"IPC subscriber lagged","lag":5})"}), 1);
}

// A reader that falls behind gets the backlog in gathered writes of hundreds of frames, which
// a small socket buffer cuts anywhere, mid-frame included: every byte must still arrive in order.
TEST(ServeSubscriber, BacklogThroughASmallBufferArrivesWholeAndInOrder) {
  constexpr std::int64_t kEvents = 1500;
  auto sender = EventRing::create(2048).value();
  Runtime runtime;
  Pair pair;
  ASSERT_TRUE(shrink_buffers(pair));
  auto done = serve(runtime, pair, sender.subscribe());

  std::vector<decode::JetstreamEvent> events;
  for (std::int64_t i = 0; i < kEvents; ++i) {
    events.push_back(make_event(i, 100 + static_cast<std::size_t>(i * 37 % 900)));
    (void)sender.send_without_waking(framed(events.back()));
  }
  sender.wake_waiting();
  for (std::int64_t i = 0; i < kEvents; ++i) {
    const Frame frame = read_frame(pair.client.get());
    ASSERT_EQ(frame.status, ReadStatus::Ok) << "event " << i;
    ASSERT_EQ(frame.payload, payload_of(events[static_cast<std::size_t>(i)])) << "event " << i;
  }
}

TEST(ServeSubscriber, ClosedChannelEndsTheStreamQuietly) {
  LogCapture log;
  Runtime runtime;
  Pair pair;
  std::future<void> done;
  {
    auto sender = EventRing::create(4).value();
    done = serve(runtime, pair, sender.subscribe());
    sender.send(framed(make_event(1)));
  }
  EXPECT_EQ(read_frame(pair.client.get()).payload, payload_of(make_event(1)));
  EXPECT_EQ(read_frame(pair.client.get()).status, ReadStatus::Eof);
  EXPECT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(log.count({"IPC subscriber gone"}), 0);
}

}  // namespace
}  // namespace tarnwell
