// tarnwell-tail's NATS mode: a filtered durable consumer sees only its collection, prints one
// payload per line, and a second run with the same name resumes after what the first printed.

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "nats/nats_sink.hpp"
#include "nats_server.hpp"
#include "stream_contents.hpp"
#include "temp_dir.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;
using std::chrono::seconds;

const std::string kTail = std::string(TARNWELL_BIN_DIR) + "/tools/tarnwell-tail/tarnwell-tail";

std::vector<std::string> run_tail(const TempDir& dir, const std::string& name,
                                  std::vector<std::string> args) {
  args.insert(args.begin(), kTail);
  ChildProcess tail(args, dir.path(), name);
  EXPECT_EQ(tail.wait_exit(Clock::now() + seconds(20)), 0) << tail.err();
  std::vector<std::string> lines;
  std::istringstream out(tail.out());
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  return lines;
}

TEST(TarnwellTailNats, FilteredDurableConsumerSeesOnlyItsCollectionAndResumes) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  nats::NatsSettings settings;
  settings.servers = {server.url()};
  settings.max_bytes = std::uint64_t{1} << 30;  // reserved on the test server's disk
  auto sink = nats::NatsSink::start(settings, std::make_shared<sink::IntakeGate>(), 20, 200);
  ASSERT_TRUE(sink->wait_until_ready(Clock::now() + seconds(20))) << sink->problem();
  ASSERT_TRUE(publish_frames(*sink, 1, 30, 2));  // frames 3, 6, ... 30 carry likes
  ASSERT_TRUE(sink->wait_until_settled(Clock::now() + seconds(10)));

  const std::vector<std::string> likes{"--nats",    server.url(),
                                       "--durable", "likes",
                                       "--filter",  "tarnwell.commit.app.bsky.feed.like"};
  auto first = likes;
  first.insert(first.end(), {"--count", "7"});
  auto second = likes;
  second.insert(second.end(), {"--count", "13"});
  const auto a = run_tail(dir, "tail-1", first);
  const auto b = run_tail(dir, "tail-2", second);
  ASSERT_EQ(a.size(), 7u);
  ASSERT_EQ(b.size(), 13u);

  std::set<std::string> seen;
  for (const auto* run : {&a, &b}) {
    for (const auto& line : *run)
      EXPECT_TRUE(seen.insert(line).second) << "printed twice: " << line;
  }
  std::set<std::string> expected;
  for (int seq = 3; seq <= 30; seq += 3)
    for (int op = 0; op < 2; ++op)
      expected.insert(frame_event_payload(seq, op));
  EXPECT_EQ(seen, expected);

  // Without a filter the consumer takes the whole stream.
  EXPECT_EQ(
      run_tail(dir, "tail-all", {"--nats", server.url(), "--durable", "all", "-n", "60"}).size(),
      60u);
}

// Mistakes are named: a durable asked for another filter than it was made with, and a server
// that cannot be reached.
TEST(TarnwellTailNats, SaysWhatIsWrongWithTheDurableOrTheServer) {
  TempDir dir;
  NatsNode server(dir.path(), "solo");
  server.start();
  nats::NatsSettings settings;
  settings.servers = {server.url()};
  settings.max_bytes = std::uint64_t{1} << 30;  // reserved on the test server's disk
  auto sink = nats::NatsSink::start(settings, std::make_shared<sink::IntakeGate>(), 20, 200);
  ASSERT_TRUE(sink->wait_until_ready(Clock::now() + seconds(20))) << sink->problem();
  ASSERT_TRUE(publish_frames(*sink, 1, 3, 2));
  ASSERT_TRUE(sink->wait_until_settled(Clock::now() + seconds(10)));
  const std::string like = "tarnwell.commit.app.bsky.feed.like";
  ASSERT_EQ(run_tail(dir, "made",
                     {"--nats", server.url(), "--durable", "likes", "--filter", like, "-n", "1"})
                .size(),
            1u);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--nats", server.url(), "--durable", "likes", "--filter",
        "tarnwell.commit.app.bsky.feed.post"},
       "tarnwell-tail: durable likes of stream TARNWELL filters " + like +
           ", not tarnwell.commit.app.bsky.feed.post; a durable keeps the filter it was made "
           "with: give this filter a durable of its own (--durable likes-post), or resume it with "
           "--filter " +
           like + "\n"},
      {{"--nats", server.url(), "--durable", "likes"},
       "tarnwell-tail: durable likes of stream TARNWELL filters " + like +
           ", not the whole stream; a durable keeps the filter it was made with: give this filter "
           "a durable of its own (--durable likes-all), or resume it with --filter " +
           like + "\n"},
      {{"--nats", "nats://user:secret@127.0.0.1:1", "--durable", "x"},
       "tarnwell-tail: connecting to NATS: No server available for connection "
       "url=nats://***@127.0.0.1:1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kTail);
    ChildProcess tail(args, dir.path(), "refused");
    EXPECT_EQ(tail.wait_exit(Clock::now() + seconds(20)), 1) << tail.err();
    EXPECT_EQ(tail.err(), c.error);
    EXPECT_EQ(tail.out(), "");
  }
}

}  // namespace
}  // namespace tarnwell
