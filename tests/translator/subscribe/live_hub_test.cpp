// The hub's routing: each live client gets exactly the events its filters take, once each, in
// order, whatever index finds it (exact collection, prefix, DID, all); and the history answers
// the questions a joining client asks.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "subscribe/hub_clock.hpp"
#include "subscribe/live_hub.hpp"
#include "tarnwell/subscribe/client_frames.hpp"

namespace tarnwell::subscribe {
namespace {

using decode::EventKind;

EventItem event(EventKind kind, std::string did, std::string collection, std::int64_t time_us,
                std::string text = "x", sink::JournalPlace place = {}) {
  decode::EventView view;
  view.did = did;
  view.time_us = time_us;
  view.kind = kind;
  const std::string record = "{\"text\":\"" + text + "\"}";
  if (kind == EventKind::Commit) {
    view.commit = decode::CommitView{
        "rev", decode::CommitOperation::Create, collection, "rkey", record, "cid"};
    return make_outbound(view, place).value();
  }
  if (kind == EventKind::Identity) {
    view.identity = decode::IdentityView{did, std::nullopt, 1, "2024-01-01T00:00:00.000Z"};
  } else {
    view.account = decode::AccountView{true, did, 1, "2024-01-01T00:00:00.000Z", std::nullopt};
  }
  return make_outbound(view, place).value();
}

class FakeMember final : public HubMember {
 public:
  void wake() override { ++wakes; }
  void too_slow(std::uint64_t next_index) override { slow_from = next_index; }
  void events_lost() override { lost = true; }

  // The times of the events waiting for it, which it takes; and their frames, as sent.
  std::vector<std::int64_t> take_all(const LiveHub& hub) {
    std::vector<std::int64_t> times;
    const std::uint64_t end = stream().end_entry();
    frames = std::string(stream().frames(next_entry(), end));
    for (std::uint64_t entry = next_entry(); entry < end; ++entry)
      times.push_back(hub.at(stream().index_of(entry))->time_us());
    take(end);
    return times;
  }

  int wakes = 0;
  bool lost = false;
  std::optional<std::uint64_t> slow_from;
  std::string frames;
};

std::string frames_of(const LiveHub& hub, const std::vector<std::int64_t>& times) {
  std::string out;
  for (std::uint64_t index = hub.first_index(); index < hub.end_index(); ++index) {
    const std::string_view payload = hub.at(index)->payload();
    if (std::find(times.begin(), times.end(), hub.at(index)->time_us()) == times.end()) continue;
    char header[kMaxHeaderSize];
    out.append(header, write_frame_header(header, Opcode::Text, payload.size()));
    out += payload;
  }
  return out;
}

// Events at times 1..9: which times each filter takes, framed as they are sent; clients with the
// same filters share one stream.
TEST(LiveHub, RoutesEachEventToTheClientsWhoseFiltersTakeItOnce) {
  const std::string alice = "did:plc:alice", bob = "did:plc:bob";
  std::vector<EventItem> events{
      event(EventKind::Commit, alice, "app.bsky.feed.post", 1),
      event(EventKind::Commit, bob, "app.bsky.feed.like", 2),
      event(EventKind::Commit, alice, "app.bsky.graph.follow", 3),
      event(EventKind::Identity, alice, "", 4),
      event(EventKind::Account, bob, "", 5),
      event(EventKind::Commit, bob, "app.bsky.feed.post", 6, std::string(200, 'w')),
      event(EventKind::Commit, alice, "app.bsky.feedx.post", 7),
      event(EventKind::Commit, alice, "app.bsky.feed", 8),
      event(EventKind::Commit, bob, "com.example.thing", 9),
  };
  std::size_t small = 0;  // the largest event but the long post
  for (const EventItem& e : events) {
    if (e->time_us() != 6) small = std::max(small, e->payload().size());
  }
  struct Case {
    const char* name;
    SubscribeOptions options;
    std::vector<std::int64_t> times;
  };
  const std::vector<Case> cases{
      {"everything", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Collections filter commits only; identity and account events pass.
      {"exact collection", {{"app.bsky.feed.post"}, {}, 0}, {1, 4, 5, 6}},
      {"prefix", {{"app.bsky.feed.*"}, {}, 0}, {1, 2, 4, 5, 6}},
      {"broad prefix", {{"app.*"}, {}, 0}, {1, 2, 3, 4, 5, 6, 7, 8}},
      // Overlapping patterns still deliver once.
      {"exact and prefix overlap",
       {{"app.bsky.feed.post", "app.bsky.feed.*"}, {}, 0},
       {1, 2, 4, 5, 6}},
      {"two exact", {{"app.bsky.feed.like", "com.example.thing"}, {}, 0}, {2, 4, 5, 9}},
      // DIDs filter every kind.
      {"one did", {{}, {bob}, 0}, {2, 5, 6, 9}},
      {"two dids", {{}, {alice, bob}, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"collection and did", {{"app.bsky.feed.*"}, {alice}, 0}, {1, 4}},
      {"did with no events", {{}, {"did:plc:carol"}, 0}, {}},
      // The long post is over the size limit.
      {"message size", {{}, {}, small}, {1, 2, 3, 4, 5, 7, 8, 9}},
  };
  auto sender = EventRing::create(64).value();
  LiveHub hub(sender.subscribe(false), 64, false, 1 << 20);
  std::vector<std::unique_ptr<FakeMember>> members;
  for (const Case& c : cases) {
    members.push_back(std::make_unique<FakeMember>());
    hub.join(*members.back(), ClientFilters(c.options), true);
  }
  // The same patterns in another order, with a repeat: the same stream.
  FakeMember same;
  hub.join(same,
           ClientFilters({{"app.bsky.feed.*", "app.bsky.feed.post", "app.bsky.feed.*"}, {}, 0}),
           true);
  EXPECT_EQ(hub.streams(), cases.size());
  for (const EventItem& e : events)
    sender.send(e);
  ASSERT_TRUE(hub.drain());

  // Only those with events waiting are woken.
  hub.wake_members(true, 0);
  EXPECT_EQ(members[0]->wakes, 1);
  EXPECT_EQ(members[9]->wakes, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(members[i]->take_all(hub), cases[i].times) << cases[i].name;
    EXPECT_EQ(members[i]->frames, frames_of(hub, cases[i].times)) << cases[i].name;
  }
  EXPECT_EQ(same.take_all(hub), cases[4].times);

  // A member that left gets nothing more; the stream it shared goes on.
  hub.leave(*members[0]);
  hub.leave(*members[4]);
  sender.send(events[0]);
  ASSERT_TRUE(hub.drain());
  EXPECT_FALSE(hub.joined(*members[0]));
  EXPECT_EQ(members[1]->take_all(hub), std::vector<std::int64_t>{1});
  EXPECT_EQ(same.take_all(hub), std::vector<std::int64_t>{1});
}

// A member may leave its client's buffer unsent, counting only what came before the current
// drain; past it the hub lets it go and says where it stopped.
TEST(LiveHub, LetsGoOfAMemberTooFarBehindAndSendsEveryoneBackWhenItLosesEvents) {
  auto sender = EventRing::create(4).value();
  const auto post = [](int t) { return event(EventKind::Commit, "did:plc:a", "a.b.c", t); };
  const std::size_t frame = post(1)->payload().size() + 2;
  LiveHub hub(sender.subscribe(false), 8, false, 2 * frame + frame / 2);
  FakeMember slow, fast;
  hub.join(slow, ClientFilters{}, true);
  hub.join(fast, ClientFilters{}, true);
  for (int t = 1; t <= 3; ++t)
    sender.send(post(t));
  ASSERT_TRUE(hub.drain());
  EXPECT_TRUE(hub.joined(slow));  // three frames, all of this drain
  EXPECT_EQ(fast.take_all(hub).size(), 3u);
  sender.send(post(4));
  ASSERT_TRUE(hub.drain());
  EXPECT_EQ(slow.slow_from, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(hub.joined(slow));
  EXPECT_EQ(fast.take_all(hub), std::vector<std::int64_t>{4});
  EXPECT_EQ(fast.stream().begin_entry(), 3u);  // what no member needs is let go

  // The channel overtakes the hub: the history restarts and live members must recover.
  for (int t = 5; t < 14; ++t)
    sender.send(post(t));
  ASSERT_TRUE(hub.drain());
  EXPECT_TRUE(fast.lost);
  EXPECT_FALSE(hub.joined(fast));
  EXPECT_EQ(hub.streams(), 0u);
  EXPECT_EQ(hub.end_index() - hub.first_index(), 4u);
  EXPECT_EQ(hub.at(hub.first_index())->time_us(), 10);
}

TEST(LiveHub, HistoryFindsTimesAndJournalPositions) {
  auto sender = EventRing::create(16).value();
  LiveHub hub(sender.subscribe(false), 4, true, 0);
  // Journal positions 1..6, with a relay's repeat (no position) between 3 and 4.
  std::uint64_t seq = 0;
  for (int t : {10, 20, 30, 30, 40, 50, 60}) {
    const bool repeat = t == 30 && seq == 3;
    sender.send(
        event(EventKind::Commit, "did:plc:a", "app.bsky.feed.post", t, "x",
              repeat ? sink::JournalPlace::already_held() : sink::JournalPlace::numbered(++seq)));
  }
  ASSERT_TRUE(hub.drain());
  // Four held: 30 (repeat), 40, 50, 60.
  EXPECT_EQ(hub.first_index(), 3u);
  EXPECT_EQ(hub.last_journal_seq(), 6u);
  EXPECT_EQ(hub.index_at_time(0), 3u);
  EXPECT_EQ(hub.index_at_time(41), 5u);
  EXPECT_EQ(hub.index_at_time(61), hub.end_index());
  EXPECT_EQ(hub.index_of_journal_seq(4), std::optional<std::uint64_t>(4));
  EXPECT_EQ(hub.index_of_journal_seq(6), std::optional<std::uint64_t>(6));
  EXPECT_EQ(hub.index_of_journal_seq(3), std::nullopt);  // no longer held
  EXPECT_EQ(hub.index_of_journal_seq(7), std::nullopt);  // not yet drained
  EXPECT_FALSE(hub.is_live_event(*hub.at(3)));
  EXPECT_TRUE(hub.is_live_event(*hub.at(4)));
}

// Past its count of events the history keeps as many bytes as a client may leave unsent, so a
// slow client still finds what it was given.
TEST(LiveHub, HistoryKeepsAClientsBufferOfBytesBeyondItsCount) {
  auto sender = EventRing::create(64).value();
  const std::size_t size = event(EventKind::Commit, "did:plc:a", "a.b.c", 10)->payload().size();
  LiveHub hub(sender.subscribe(false), 4, false, 10 * size);
  for (int t = 10; t < 40; ++t)  // all of one size
    sender.send(event(EventKind::Commit, "did:plc:a", "a.b.c", t));
  ASSERT_TRUE(hub.drain());
  EXPECT_EQ(hub.end_index() - hub.first_index(), 10u);
  EXPECT_EQ(hub.at(hub.first_index())->time_us(), 30);
}

}  // namespace
}  // namespace tarnwell::subscribe

namespace tarnwell::subscribe {
namespace {

// Wake-ups are spaced out as clients grow, yet a client is woken well before its buffer can
// fill: at the smallest buffer allowed, between two spaced wake-ups.
TEST(HubClock, WakesAClientBeforeItsBufferCanFill) {
  auto sender = EventRing::create(1024).value();
  LiveHub hub(sender.subscribe(false), 1024, false, 256 * 1024);
  HubClock clock(hub);
  std::vector<std::unique_ptr<FakeMember>> members(90);  // a wake-up every third tick
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i] = std::make_unique<FakeMember>();
    hub.join(*members[i], ClientFilters({{i == 0 ? "a.b.c" : "x.y.z"}, {}, 0}), true);
  }
  const auto start = HubClock::Clock::now();
  ASSERT_TRUE(clock.tick(start));
  for (int t = 0; t < 50; ++t)  // about 100 KiB for the first member
    sender.send(event(EventKind::Commit, "did:plc:a", "a.b.c", t, std::string(2000, 'p')));
  ASSERT_TRUE(clock.tick(start + HubClock::kTick));
  EXPECT_EQ(members[0]->wakes, 1);
  EXPECT_EQ(members[1]->wakes, 0);
}

}  // namespace
}  // namespace tarnwell::subscribe
