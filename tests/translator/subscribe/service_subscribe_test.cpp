// WebSocket clients of the running translator, against the socket subscribers' view of the same
// events: replay from a time, the switch from the past to the live stream while events pour in,
// a slow client, and filters set by the client's messages. Most clients are written with
// Python's websockets, a library the project does not contain.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "subscribe_service.hpp"
#include "ws_test_client.hpp"

namespace tarnwell::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> run_to_end(ChildProcess& client) {
  EXPECT_EQ(client.wait_exit(Clock::now() + seconds(60)), 0) << client.err();
  return lines_of(client.out());
}

class Replay : public SubscribeService, public ::testing::WithParamInterface<bool> {};

// From a past time, a client gets exactly what the socket's subscribers got from that time on,
// byte for byte: from the journal, or without one from the channel's history.
TEST_P(Replay, FromATimeEqualsWhatTheSocketsSubscribersGot) {
  const bool journal = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_corpus(300));
  ASSERT_NO_FATAL_FAILURE(
      start_translator({.journal = journal, .subscribe_extra = "", .sync_interval_ms = 50}));
  auto tail = socket_tail(expected_.size());
  // Live from before the first event: everything.
  auto live = python_client("", {"--count", std::to_string(expected_.size())});
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 1; }));
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(start_relay(3000));
  ASSERT_EQ(tail->wait_exit(Clock::now() + kDeadline), 0) << tail->err();
  const std::vector<std::string> socket = lines_of(tail->out());
  ASSERT_EQ(socket.size(), expected_.size());
  EXPECT_EQ(run_to_end(*live), socket);
  if (journal) {
    // Every event durable in the journal.
    std::this_thread::sleep_for(milliseconds(300));
  }

  std::vector<std::int64_t> times{1};  // older than anything kept: from the oldest
  for (const std::size_t i : {std::size_t{1}, socket.size() / 2, socket.size() - 1}) {
    std::string line = socket[i];
    const std::int64_t time_us = take_time_us(line);
    times.push_back(time_us);
    times.push_back(time_us + 1);
  }
  int run = 0;
  for (const std::int64_t since : times) {
    const std::vector<std::string> want = from_time(socket, since);
    std::vector<std::string> args{"--count", std::to_string(want.size()), "--idle", "3"};
    // Every other client without permessage-deflate.
    if (++run % 2 == 0) args.push_back("--no-compression");
    auto client = python_client("cursor=" + std::to_string(since), args);
    EXPECT_EQ(run_to_end(*client), want) << "cursor " << since;
  }
  // The project's own client says the same.
  std::string middle = socket[socket.size() / 3];
  const std::int64_t since = take_time_us(middle);
  const std::vector<std::string> want = from_time(socket, since);
  ChildProcess own({kTail.string(), "--ws", url(), "--cursor", std::to_string(since), "--count",
                    std::to_string(want.size())},
                   dir_.path(), "tail-ws");
  EXPECT_EQ(run_to_end(own), want);

  // A cursor older than the oldest event kept is counted.
  EXPECT_GE(metric("tarnwell_translator_subscribe_cursor_shortfalls_total"), 1u);
  translator_->signal(SIGTERM);
  EXPECT_EQ(translator_->wait_exit(Clock::now() + kDeadline), 0) << translator_->out();
}

INSTANTIATE_TEST_SUITE_P(JournalOrNot, Replay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "journal" : "channel"; });

// Clients join at moments spread over a stream that keeps pouring in, each with a cursor half a
// second back: each reads the past from the journal (its last writes a few hundred milliseconds
// behind the live stream), then the events the hub holds, then the live stream, and ends with
// exactly the socket subscriber's events from its cursor on.
TEST_F(SubscribeService, TheSwitchToLiveLosesRepeatsAndReordersNothingUnderLoad) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(12000, 11));
  ASSERT_NO_FATAL_FAILURE(
      start_translator({.journal = true, .subscribe_extra = "", .sync_interval_ms = 400}));
  auto tail = socket_tail(expected_.size());
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(start_relay(4000));
  struct Joined {
    std::int64_t cursor;
    std::unique_ptr<ChildProcess> client;
  };
  std::vector<Joined> joined;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(450));
    const std::int64_t cursor = wall_us() - 500'000;
    std::vector<std::string> args{"--idle", "4"};
    if (i % 2 == 1) args.push_back("--no-compression");
    joined.push_back({cursor, python_client("cursor=" + std::to_string(cursor), args)});
  }
  // And one of the project's own, with a prefix filter.
  const std::int64_t own_cursor = wall_us() - 300'000;
  ChildProcess own({kTail.string(), "--ws", url(), "--cursor", std::to_string(own_cursor),
                    "--collection", "app.bsky.feed.*"},
                   dir_.path(), "tail-ws");
  ASSERT_EQ(tail->wait_exit(Clock::now() + seconds(60)), 0) << tail->err();
  const std::vector<std::string> socket = lines_of(tail->out());
  ASSERT_EQ(socket.size(), expected_.size());
  for (Joined& j : joined) {
    const std::vector<std::string> got = run_to_end(*j.client);
    const std::vector<std::string> want = from_time(socket, j.cursor);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size()) << "cursor " << j.cursor;
    EXPECT_TRUE(got == want) << "cursor " << j.cursor;
  }
  std::vector<std::string> feed;
  for (const std::string& line : from_time(socket, own_cursor)) {
    if (line.find("\"kind\":\"commit\"") == std::string::npos ||
        collection_of(line).starts_with("app.bsky.feed.")) {
      feed.push_back(line);
    }
  }
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return lines_of(own.out()).size() >= feed.size(); }));
  EXPECT_TRUE(lines_of(own.out()) == feed);
  own.signal(SIGTERM);
}

class SlowClient : public SubscribeService, public ::testing::WithParamInterface<bool> {};

// A client that stops reading while events pour in passes its buffer. With a journal it goes back
// to reading it and ends with every event; without one it is closed as too slow. Either way the
// socket's subscribers and a client that keeps reading get every event.
TEST_P(SlowClient, CatchesUpFromTheJournalOrIsClosedWithoutOne) {
  const bool journal = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_corpus(20000, 3));
  ASSERT_NO_FATAL_FAILURE(start_translator({.journal = journal,
                                            .subscribe_extra = "max_client_buffer_bytes = 262144",
                                            .sync_interval_ms = 50}));
  auto tail = socket_tail(expected_.size());
  ChildProcess reading({kTail.string(), "--ws", url(), "--count", std::to_string(expected_.size())},
                       dir_.path(), "tail-ws");
  WsTestClient slow(ws_port_, 4096);
  ASSERT_TRUE(slow.upgrade("/subscribe"));
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 2; }));
  // Fast enough to fill the slow client's buffer many times over, slow enough that the client
  // that reads keeps within its buffer while a parallel test loads the machine.
  ASSERT_NO_FATAL_FAILURE(start_relay(4000));
  // Not reading while the corpus goes by: far more than the buffer and the kernel's hold.
  std::this_thread::sleep_for(milliseconds(3000));
  ASSERT_EQ(tail->wait_exit(Clock::now() + kDeadline), 0) << tail->err();
  const std::vector<std::string> socket = lines_of(tail->out());
  EXPECT_TRUE(run_to_end(reading) == socket);
  const std::vector<std::string> got = slow.texts(socket.size());
  if (journal) {
    EXPECT_TRUE(got == socket) << got.size() << " of " << socket.size();
    EXPECT_GE(metric("tarnwell_translator_subscribe_journal_catch_ups_total"), 1u);
  } else {
    ASSERT_TRUE(slow.closed.has_value()) << got.size() << " of " << socket.size();
    EXPECT_EQ(slow.closed->close_code(), 1008);
    EXPECT_EQ(slow.closed->close_reason(), "consumer too slow");
    EXPECT_LT(got.size(), socket.size());
    // What it got before, it got in order and whole.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), socket.begin()));
    // Counted once the close handshake is over (or its time is up).
    EXPECT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
      return metric("tarnwell_translator_subscribe_disconnections_total{reason=\"too_slow\"}") == 1;
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(JournalOrNot, SlowClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "journal" : "channel"; });

// requireHello holds everything until the client's first options_update, from the moment it
// connected, under the filters that message names; a later options_update changes the filters
// from the next event on.
TEST_F(SubscribeService, RequireHelloAndOptionsUpdateMidStream) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(3000, 5));
  ASSERT_NO_FATAL_FAILURE(
      start_translator({.journal = false, .subscribe_extra = "", .sync_interval_ms = 50}));
  auto tail = socket_tail(expected_.size());
  auto client = python_client(
      "requireHello=true&wantedCollections=app.bsky.feed.like",
      {"--hello", R"({"wantedCollections":["app.bsky.feed.post"]})", "--hello-after", "1.5",
       "--update", "20", R"({"wantedCollections":["app.bsky.graph.follow"]})", "--idle", "3"});
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 1; }));
  ASSERT_NO_FATAL_FAILURE(start_relay(2000));
  ASSERT_EQ(tail->wait_exit(Clock::now() + kDeadline), 0) << tail->err();
  const std::vector<std::string> socket = lines_of(tail->out());
  const std::vector<std::string> got = run_to_end(*client);
  ASSERT_GT(got.size(), 20u);

  // First the posts of the stream from its start (and identity and account events, which
  // collection filters pass), none skipped while the hello was awaited.
  std::vector<std::size_t> posts, follows;
  for (std::size_t i = 0; i < socket.size(); ++i) {
    const std::string collection = collection_of(socket[i]);
    if (collection.empty() || collection == "app.bsky.feed.post") posts.push_back(i);
    if (collection.empty() || collection == "app.bsky.graph.follow") follows.push_back(i);
  }
  // What was sent before the server read the update (at least the 20 the client had read).
  std::size_t sent_before = 0;
  while (sent_before < got.size() && sent_before < posts.size() &&
         got[sent_before] == socket[posts[sent_before]]) {
    ++sent_before;
  }
  ASSERT_GE(sent_before, 20u);
  // The rest: follows (and the other kinds), a gapless run of them to the end, all after the
  // last post sent.
  const std::vector<std::string> rest(got.begin() + static_cast<std::ptrdiff_t>(sent_before),
                                      got.end());
  ASSERT_FALSE(rest.empty());
  ASSERT_LE(rest.size(), follows.size());
  const std::size_t first = follows.size() - rest.size();
  EXPECT_GT(follows[first], posts[sent_before - 1]);
  for (std::size_t i = 0; i < rest.size(); ++i)
    ASSERT_EQ(rest[i], socket[follows[first + i]]) << i;
}

// Consumer libraries send in an options_update only what changes: a hello with the size alone (-1:
// no limit) and a null list keeps the collections the client connected with.
TEST_F(SubscribeService, AnOptionsUpdateKeepsTheFiltersItDoesNotName) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(1000, 5));
  ASSERT_NO_FATAL_FAILURE(
      start_translator({.journal = false, .subscribe_extra = "", .sync_interval_ms = 50}));
  auto tail = socket_tail(expected_.size());
  auto client =
      python_client("requireHello=true&wantedCollections=app.bsky.feed.post",
                    {"--hello", R"({"maxMessageSizeBytes":-1,"wantedDids":null})", "--idle", "3"});
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 1; }));
  ASSERT_NO_FATAL_FAILURE(start_relay(2000));
  ASSERT_EQ(tail->wait_exit(Clock::now() + kDeadline), 0) << tail->err();
  std::vector<std::string> posts;
  for (const std::string& line : lines_of(tail->out())) {
    const std::string collection = collection_of(line);
    if (collection.empty() || collection == "app.bsky.feed.post") posts.push_back(line);
  }
  ASSERT_LT(posts.size(), expected_.size());
  EXPECT_EQ(run_to_end(*client), posts);
}

// Consumer libraries send a cursor (their clock) on every connection, and clients may connect to
// a fresh deployment before the first event: a journal with nothing in it yet serves them from
// the first event on.
TEST_F(SubscribeService, ACursorOrRequireHelloOnAnEmptyJournalGetsEveryEvent) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(500, 9));
  ASSERT_NO_FATAL_FAILURE(start_translator());
  auto tail = socket_tail(expected_.size());
  auto with_cursor = python_client("cursor=" + std::to_string(wall_us()), {"--idle", "3"});
  auto with_hello = python_client("requireHello=true", {"--hello", "{}", "--idle", "3"});
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 2; }));
  ASSERT_NO_FATAL_FAILURE(start_relay(2000));
  ASSERT_EQ(tail->wait_exit(Clock::now() + kDeadline), 0) << tail->err();
  const std::vector<std::string> socket = lines_of(tail->out());
  EXPECT_EQ(run_to_end(*with_cursor), socket);
  EXPECT_EQ(run_to_end(*with_hello), socket);
}

}  // namespace
}  // namespace tarnwell::testing
