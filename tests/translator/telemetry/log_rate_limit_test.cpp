// Rate-limited log lines: a burst per window and text, then silence with a count that the next
// line written reports; texts never hold each other back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "telemetry/log_rate_limit.hpp"

namespace tarnwell::log {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(LogRateLimit, BurstPerWindowThenTheCountOfWhatWasLeftOut) {
  struct Step {
    int at_ms;
    std::string key;
    std::optional<std::uint64_t> admitted;  // nullopt: suppressed
  };
  const std::vector<Step> steps{
      {0, "a", 0},
      {1, "a", 0},
      {2, "a", std::nullopt},
      {3, "a", std::nullopt},
      {4, "b", 0},
      {5, "b", 0},
      {6, "b", std::nullopt},
      // The window of "a" ends 1000 ms after its first line: the next line carries the count.
      {999, "a", std::nullopt},
      {1000, "a", 3},
      {1001, "a", 0},
      {1002, "a", std::nullopt},
      // A text quiet for windows on end starts afresh, still owing its count.
      {9000, "b", 1},
  };
  RateLimiter limiter(RateLimit{milliseconds(1000), 2});
  const Clock::time_point start{};
  for (const Step& step : steps) {
    EXPECT_EQ(limiter.admit(step.key, start + milliseconds(step.at_ms)), step.admitted)
        << step.key << " at " << step.at_ms << " ms";
  }
}

TEST(LogRateLimit, TextsBeyondTheTrackedOnesShareOneAllowance) {
  RateLimiter limiter(RateLimit{milliseconds(1000), 1});
  const Clock::time_point now{};
  for (std::size_t i = 0; i < RateLimiter::kMaxTexts; ++i)
    ASSERT_EQ(limiter.admit("text " + std::to_string(i), now), 0u) << i;
  EXPECT_EQ(limiter.admit("one more", now), 0u);
  EXPECT_EQ(limiter.admit("and another", now), std::nullopt);
  EXPECT_EQ(limiter.admit("text 0", now), std::nullopt) << "tracked texts keep their own";
}

TEST(LogRateLimit, AFloodWritesTheBurstAndNothingMore) {
  testing::LogCapture log;
  for (int i = 0; i < 10000; ++i)
    warn_limited(kUpstream, "unexpected text frame", {u64("len", 5)});
  EXPECT_EQ(log.count({R"("message":"unexpected text frame","len":5})"}), 3);
}

}  // namespace
}  // namespace tarnwell::log
