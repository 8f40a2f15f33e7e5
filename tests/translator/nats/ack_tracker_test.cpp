// The watermark never passes a frame with an unacknowledged event, whatever the ack order.

#include <gtest/gtest.h>

#include "nats/ack_tracker.hpp"

namespace tarnwell::nats {
namespace {

TEST(AckTracker, WatermarkWaitsForEveryEarlierFrame) {
  AckTracker tracker(10);
  EXPECT_TRUE(tracker.begin_frame(11, 2));
  EXPECT_TRUE(tracker.begin_frame(12, 0));  // empty, but behind frame 11
  EXPECT_TRUE(tracker.begin_frame(15, 1));
  EXPECT_TRUE(tracker.begin_frame(16, 3));
  EXPECT_EQ(tracker.events_in_flight(), 6u);

  // Later frames complete first: the watermark holds at the resume cursor.
  EXPECT_TRUE(tracker.ack(16));
  EXPECT_TRUE(tracker.ack(15));
  EXPECT_TRUE(tracker.ack(16));
  EXPECT_TRUE(tracker.ack(11));
  EXPECT_EQ(tracker.watermark(), 10u);
  // The last event of frame 11 releases 11, 12 (empty) and 15 (complete) at once.
  EXPECT_TRUE(tracker.ack(11));
  EXPECT_EQ(tracker.watermark(), 15u);
  EXPECT_TRUE(tracker.ack(16));
  EXPECT_EQ(tracker.watermark(), 16u);
  EXPECT_EQ(tracker.events_in_flight(), 0u);
  EXPECT_EQ(tracker.frames_open(), 0u);
}

TEST(AckTracker, RefusesStaleFramesAndStrayAcks) {
  AckTracker tracker;
  EXPECT_EQ(tracker.watermark(), std::nullopt);
  EXPECT_TRUE(tracker.begin_frame(5, 0));
  EXPECT_EQ(tracker.watermark(), 5u);
  EXPECT_FALSE(tracker.begin_frame(5, 1));
  EXPECT_FALSE(tracker.begin_frame(4, 1));
  EXPECT_TRUE(tracker.begin_frame(7, 1));
  EXPECT_FALSE(tracker.begin_frame(6, 1));
  EXPECT_FALSE(tracker.ack(6));  // no such frame
  EXPECT_TRUE(tracker.ack(7));
  EXPECT_FALSE(tracker.ack(7));  // more acks than events
  EXPECT_EQ(tracker.watermark(), 7u);
  EXPECT_EQ(tracker.events_in_flight(), 0u);
}

}  // namespace
}  // namespace tarnwell::nats
