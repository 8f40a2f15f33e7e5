// The broadcast ring: overwrite of the oldest, lag notices, the closed notice, no backlog.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fanout/event_channel.hpp"

namespace tarnwell {
namespace {

using Channel = EventChannel<int>;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. error() is read
// only when there is one.
Channel::Sender make_channel(std::uint64_t capacity) {
  auto channel = Channel::create(capacity);
  EXPECT_TRUE(channel.ok()) << (channel.ok() ? "" : channel.error());
  return std::move(channel).value();
}

// Renders what a subscription has ready: "1 2 lag:3 closed" and so on, ending at the first gap.
std::string drain(Channel::Subscription& subscription) {
  std::string out;
  // try_recv returns nothing when no event is waiting, so an open channel without news renders as
  // "".
  while (auto received = subscription.try_recv()) {
    if (!out.empty()) out += ' ';
    if (auto* item = std::get_if<Channel::Item>(&*received)) {
      // The first star reaches the stored item through the variant, the second the int that the
      // item points to.
      out += std::to_string(**item);
    } else if (auto* lagged = std::get_if<Channel::Lagged>(&*received)) {
      out += "lag:" + std::to_string(lagged->n);
    } else {
      out += "closed";
      // A closed channel reports its end on every further call, so without this break the loop
      // would never finish.
      break;
    }
  }
  return out;
}

TEST(EventChannel, CapacityRoundsUpToAPowerOfTwo) {
  // The result is the smallest power of two not below the request: 10000 does not fit 8192 and
  // gets 16384, while 16384 stays and 16385 doubles it.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {1, 1}, {2, 2}, {3, 4}, {10000, 16384}, {16384, 16384}, {16385, 32768}};
  for (const auto& [requested, rounded] : cases) {
    EXPECT_EQ(Channel::rounded_capacity(make_channel(requested)), rounded) << requested;
  }
}

TEST(EventChannel, RefusesCapacitiesWithoutARingOrBeyondTheBound) {
  // The list runs from no slots at all, through one above the bound, to the largest 64-bit number,
  // for which no power of two at or above it fits in 64 bits. create and capacity_problem must
  // agree on each.
  for (const std::uint64_t capacity :
       {std::uint64_t{0}, Channel::kMaxCapacity + 1, std::uint64_t{2147483649},
        std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    EXPECT_FALSE(Channel::create(capacity).ok()) << capacity;
    EXPECT_FALSE(Channel::capacity_problem(capacity).empty()) << capacity;
  }
  // The bound is inclusive.
  EXPECT_TRUE(Channel::capacity_problem(Channel::kMaxCapacity).empty());
}

TEST(EventChannel, SendWithoutSubscriptionIsDiscarded) {
  auto sender = make_channel(4);
  // send tells whether there was a subscription to receive the event.
  EXPECT_FALSE(sender.send(1));
  auto subscription = sender.subscribe();
  EXPECT_EQ(drain(subscription), "") << "nothing from before the subscription is replayed";
  EXPECT_TRUE(sender.send(2));
  EXPECT_EQ(drain(subscription), "2");
}

TEST(EventChannel, NewSubscriptionStartsAfterEarlierSends) {
  auto sender = make_channel(8);
  auto early = sender.subscribe();
  sender.send(1);
  sender.send(2);
  // A subscription begins at the current end of the ring, here after event 2, although 1 and 2 are
  // still held for the early one.
  auto late = sender.subscribe();
  sender.send(3);
  EXPECT_EQ(drain(early), "1 2 3");
  EXPECT_EQ(drain(late), "3");
}

TEST(EventChannel, LaggingSubscriptionLearnsTheExactLossThenResumesAtTheOldest) {
  auto sender = make_channel(4);
  auto slow = sender.subscribe();
  auto fast = sender.subscribe();
  for (int i = 1; i <= 3; ++i)
    sender.send(i);
  EXPECT_EQ(drain(fast), "1 2 3");
  for (int i = 4; i <= 11; ++i)
    sender.send(i);
  // 11 sent into 4 slots: 1..7 are gone for the slow one only.
  EXPECT_EQ(drain(slow), "lag:7 8 9 10 11");
  // The loss is counted per subscription. The fast one had read 3 of 11, so 8 were unread; 4 slots
  // hold 8..11, and 8 - 4 = 4 are lost (4..7). The slow one had read none and lost 11 - 4 = 7.
  EXPECT_EQ(drain(fast), "lag:4 8 9 10 11");
  sender.send(12);
  // The notice is given once: having caught up, the subscription simply goes on.
  EXPECT_EQ(drain(slow), "12");
}

TEST(EventChannel, OccupancyCountsSubscriptionsAndTheSlowestOnesBacklog) {
  auto sender = make_channel(4);
  const Channel::Monitor monitor = sender.monitor();
  const auto occupancy = [&] {
    const Channel::Occupancy o = monitor.occupancy();
    return std::to_string(o.subscriptions) + " " + std::to_string(o.backlog_max);
  };
  EXPECT_EQ(occupancy(), "0 0");
  auto slow = sender.subscribe();
  {
    auto fast = sender.subscribe();
    for (int i = 1; i <= 3; ++i)
      sender.send(i);
    EXPECT_EQ(occupancy(), "2 3");
    drain(fast);
    (void)slow.try_recv();
    // The fast one has nothing left and the slow one has read 1 of 3, so the largest backlog is 2.
    EXPECT_EQ(occupancy(), "2 2");
    // Past the capacity the backlog keeps counting: the slow one is losing events.
    for (int i = 4; i <= 9; ++i)
      sender.send(i);
    // 9 sent less 1 read is 8, twice what the ring can hold.
    EXPECT_EQ(occupancy(), "2 8");
  }
  EXPECT_EQ(occupancy(), "1 8");
  // The slots hold 6..9 and event 1 was read before, which leaves 2..5 as the 4 lost.
  EXPECT_EQ(drain(slow), "lag:4 6 7 8 9");
  EXPECT_EQ(occupancy(), "1 0");
  // The monitor does not hold the channel open.
  sender = make_channel(1);
  // Assigning a new channel's sender drops the only sender of the old channel, to which slow still
  // belongs.
  EXPECT_EQ(drain(slow), "closed");
}

TEST(EventChannel, CapacityOneHoldsOneEvent) {
  auto sender = make_channel(1);
  auto subscription = sender.subscribe();
  sender.send(1);
  sender.send(2);
  EXPECT_EQ(drain(subscription), "lag:1 2");
}

TEST(EventChannel, ClosedAfterTheLastSenderGoesAndTheRestIsRead) {
  // The optionals let the test end each sender's life at a chosen point; the channel closes only
  // when the last copy is gone.
  auto sender = std::make_optional(make_channel(4));
  auto copy = std::make_optional(*sender);
  auto subscription = sender->subscribe();
  sender->send(1);
  sender.reset();
  EXPECT_EQ(drain(subscription), "1") << "a sender copy is still alive";
  copy->send(2);
  copy.reset();
  EXPECT_EQ(drain(subscription), "2 closed");
  EXPECT_EQ(drain(subscription), "closed");
}

TEST(EventChannel, SubscriptionsShareOneStoredEvent) {
  auto sender = make_channel(4);
  auto a = sender.subscribe();
  auto b = sender.subscribe();
  sender.send(7);
  auto from_a = a.try_recv();
  auto from_b = b.try_recv();
  ASSERT_TRUE(from_a && from_b);
  // Compares addresses: both subscriptions must hold the same object, not equal copies.
  EXPECT_EQ(std::get<Channel::Item>(*from_a).get(), std::get<Channel::Item>(*from_b).get());
}

TEST(EventChannel, AsyncReceiveWakesForEventsFromAnotherThreadAndForClose) {
  boost::asio::io_context io;
  // With 1024 slots for 500 events nothing can be overwritten, even if the producer finishes
  // before the coroutine first runs.
  auto sender = std::make_optional(make_channel(1024));
  auto subscription = sender->subscribe();
  // Needs no lock: the coroutine runs inside run_for, on the same thread that checks the results
  // afterwards.
  std::vector<int> received;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto next = co_await subscription.recv();
          if (auto* item = std::get_if<Channel::Item>(&next)) {
            received.push_back(**item);
          } else if (std::holds_alternative<Channel::Closed>(next)) {
            closed = true;
            co_return;
          }
        }
      },
      boost::asio::detached);
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i)
      sender->send(i);
    sender.reset();
  });
  // Returns as soon as the coroutine has ended; the 20 seconds only bound a wake-up that never
  // comes.
  io.run_for(std::chrono::seconds(20));
  // The join has to come before the ASSERTs, since leaving the test with a joinable thread would
  // terminate the process.
  producer.join();
  ASSERT_TRUE(closed);
  ASSERT_EQ(received.size(), 500u);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace tarnwell
