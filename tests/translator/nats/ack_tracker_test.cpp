// The durable point never passes a frame with an unsettled event, whatever the order of answers,
// and follows the order of frames, not their relay sequence numbers.

#include <gtest/gtest.h>

#include "nats/ack_tracker.hpp"

namespace tarnwell::nats {
namespace {

std::vector<AckTracker::Event> events(std::uint32_t count) {
  return std::vector<AckTracker::Event>(count);
}

TEST(AckTracker, DurablePointWaitsForEveryEarlierFrame) {
  AckTracker tracker;
  tracker.add(1, 11, events(2));
  tracker.skip(2);  // nothing to publish, but behind frame 1
  tracker.add(3, 15, events(1));
  tracker.add(4, 16, events(3));
  EXPECT_EQ(tracker.unsettled(), 6u);
  EXPECT_EQ(tracker.frames_open(), 3u);

  // Later frames complete first: the durable point stays before frame 1.
  EXPECT_TRUE(tracker.settle({4, 0}));
  EXPECT_TRUE(tracker.settle({3, 0}));
  EXPECT_TRUE(tracker.settle({4, 2}));
  EXPECT_TRUE(tracker.settle({1, 1}));
  EXPECT_EQ(tracker.durable_position(), 0u);
  EXPECT_EQ(tracker.durable_seq(), std::nullopt);
  // The last event of frame 1 releases 1, 2 (nothing to publish) and 3 (complete) at once.
  EXPECT_TRUE(tracker.settle({1, 0}));
  EXPECT_EQ(tracker.durable_position(), 3u);
  EXPECT_EQ(tracker.durable_seq(), 15);
  EXPECT_EQ(tracker.unsettled_refs().size(), 1u);
  EXPECT_TRUE(tracker.settle({4, 1}));
  EXPECT_EQ(tracker.durable_position(), 4u);
  EXPECT_EQ(tracker.unsettled(), 0u);
  EXPECT_EQ(tracker.frames_open(), 0u);
  tracker.skip(5);
  EXPECT_EQ(tracker.durable_position(), 5u);
}

TEST(AckTracker, StrayAnswersAndWildSequenceNumbersChangeNothing) {
  AckTracker tracker;
  tracker.add(1, INT64_MAX, events(1));
  tracker.add(2, 7, events(1));
  EXPECT_FALSE(tracker.settle({3, 0}));  // no such frame
  EXPECT_FALSE(tracker.settle({1, 1}));  // no such event
  EXPECT_TRUE(tracker.settle({2, 0}));
  EXPECT_FALSE(tracker.settle({2, 0}));  // settled already
  EXPECT_EQ(tracker.durable_position(), 0u);
  EXPECT_TRUE(tracker.settle({1, 0}));
  EXPECT_EQ(tracker.durable_position(), 2u);
  EXPECT_EQ(tracker.durable_seq(), 7);
}

TEST(AckTracker, FramesWithoutEventsKeepNothing) {
  AckTracker tracker;
  tracker.add(1, 1, events(1));
  for (std::uint64_t position = 2; position < 100'000; ++position)
    tracker.skip(position);
  EXPECT_EQ(tracker.frames_open(), 1u);
  EXPECT_TRUE(tracker.settle({1, 0}));
  EXPECT_EQ(tracker.durable_position(), 99'999u);
}

}  // namespace
}  // namespace tarnwell::nats
