// time_us never decreases: a clock stepped back repeats the previous stamp until it has caught
// up, and a floor (the journal's newest event) holds from the first frame.

#include "upstream/frame_clock.hpp"

#include <gtest/gtest.h>

#include "upstream_fixture.hpp"

namespace tarnwell::testing {
namespace {

using replay::Step;

// A clock that reads the given values in turn, then the last one.
upstream::FrameClock scripted_clock(std::vector<std::int64_t> readings, std::int64_t floor = 0) {
  auto next = std::make_shared<std::size_t>(0);
  return upstream::FrameClock(floor, [readings, next] {
    const std::size_t i = std::min(*next, readings.size() - 1);
    ++*next;
    return readings[i];
  });
}

TEST(FrameClock, NeverStampsEarlierThanBefore) {
  struct Case {
    std::vector<std::int64_t> readings;
    std::int64_t floor;
    std::vector<std::int64_t> stamps;
  };
  const Case cases[] = {
      {{100, 200, 300}, 0, {100, 200, 300}},
      // NTP steps the clock back by 150 µs, then it runs on.
      {{100, 200, 50, 120, 210}, 0, {100, 200, 200, 200, 210}},
      // The journal's newest event came after what the clock reads at start.
      {{100, 200, 400}, 300, {300, 300, 400}},
  };
  for (const Case& c : cases) {
    upstream::FrameClock clock = scripted_clock(c.readings, c.floor);
    std::vector<std::int64_t> stamps;
    for (std::size_t i = 0; i < c.stamps.size(); ++i)
      stamps.push_back(clock.stamp());
    EXPECT_EQ(stamps, c.stamps);
  }
}

TEST(FrameClock, EventsOfAConnectionNeverGoBackInTime) {
  TempDir dir;
  RelayThread relay({Step::binary(identity_frame(1, "did:plc:a")),
                     Step::binary(identity_frame(2, "did:plc:b")),
                     Step::binary(identity_frame(3, "did:plc:c")), Step::close(1000)});
  const ConnectionRun run = run_one_connection(
      relay.url(), dir / "cursor", {}, 3600, 0, std::chrono::seconds(10), {}, nullptr,
      scripted_clock({1'700'000'000'000'000, 1'699'999'000'000'000, 1'700'000'000'000'500}));
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0].time_us, 1'700'000'000'000'000);
  EXPECT_EQ(run.events[1].time_us, 1'700'000'000'000'000);
  EXPECT_EQ(run.events[2].time_us, 1'700'000'000'000'500);
}

}  // namespace
}  // namespace tarnwell::testing
