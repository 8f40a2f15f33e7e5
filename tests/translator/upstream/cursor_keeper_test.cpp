// The cursor keeper: which frame the file names, when it is written, and that a lagging sink, a
// wild relay seq or a failing disk never make it name a frame some sink lacks.

#include "upstream/cursor_keeper.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "log_capture.hpp"
#include "telemetry/metrics.hpp"
#include "upstream_fixture.hpp"

namespace tarnwell::upstream {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A clock the test moves by hand.
CursorKeeper::Clock::time_point fake_now;
CursorKeeper::Clock::time_point read_fake_clock() {
  return fake_now;
}

// A durable sink whose durable point the test sets.
class DurableAt final : public sink::Sink {
 public:
  bool offer(const sink::RelayFrame&) override { return true; }
  bool durable() const override { return true; }
  std::uint64_t durable_position() const override { return position; }
  std::uint64_t position = 0;
};

void start_clock() {
  fake_now = CursorKeeper::Clock::time_point{} + std::chrono::hours(1);
}

TEST(CursorKeeper, WithoutDurableSinksNamesTheLatestFrameWhenDue) {
  TempDir dir;
  const auto path = dir / "cursor";
  start_clock();
  CursorKeeper keeper(path, 5, {}, &read_fake_clock);

  keeper.taken(1, 101);
  keeper.taken(2, std::nullopt);  // a frame without a seq moves nothing
  fake_now += std::chrono::seconds(4);
  keeper.check();
  EXPECT_FALSE(std::filesystem::exists(path)) << "not due after 4 s";
  fake_now += std::chrono::seconds(1);
  keeper.check();
  EXPECT_EQ(read_file(path), "101\n");

  // Due again with nothing new: not written again.
  write_file(path, "sentinel");
  fake_now += std::chrono::seconds(5);
  keeper.check();
  EXPECT_EQ(read_file(path), "sentinel");

  // A smaller seq from a later frame is written: the order of frames counts, not the numbers.
  keeper.taken(3, 7);
  EXPECT_TRUE(keeper.flush());
  EXPECT_EQ(read_file(path), "7\n");
  EXPECT_EQ(keeper.written(), 7);
}

TEST(CursorKeeper, FollowsTheLowestDurablePointInFrameOrder) {
  TempDir dir;
  const auto path = dir / "cursor";
  start_clock();
  DurableAt stream;
  DurableAt journal;
  CursorKeeper keeper(path, 0, {&stream, &journal}, &read_fake_clock);
  // Frame 3 carries a wild seq; frame 4 goes on from the real numbering.
  const std::int64_t seqs[] = {10, 11, std::numeric_limits<std::int64_t>::max(), 12, 13};
  for (std::uint64_t position = 1; position <= 5; ++position)
    keeper.taken(position, seqs[position - 1]);

  struct Step {
    std::uint64_t stream;
    std::uint64_t journal;
    std::string file;  // empty: not written yet
  };
  const Step steps[] = {
      {0, 5, ""},  // the stream holds nothing yet
      {2, 5, "11\n"},
      {4, 2, "11\n"},  // the journal lags now: still frame 2
      {4, 3, "9223372036854775807\n"},
      {4, 4, "12\n"},  // past the wild frame: the seq goes down with the frames' order
      {5, 5, "13\n"},
  };
  for (const Step& step : steps) {
    stream.position = step.stream;
    journal.position = step.journal;
    fake_now += std::chrono::seconds(1);
    keeper.check();
    if (step.file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << step.stream << "/" << step.journal;
    } else {
      EXPECT_EQ(read_file(path), step.file) << step.stream << "/" << step.journal;
    }
  }
}

TEST(CursorKeeper, ALongStallKeepsMemoryBoundedAndNeverPassesTheDurablePoint) {
  TempDir dir;
  start_clock();
  DurableAt stream;
  CursorKeeper keeper(dir / "cursor", 0, {&stream}, &read_fake_clock);
  constexpr std::uint64_t kFrames = 300'000;  // several times the marks kept
  for (std::uint64_t position = 1; position <= kFrames; ++position)
    keeper.taken(position, static_cast<std::int64_t>(1000 + position));
  for (const std::uint64_t durable : {std::uint64_t{77'777}, std::uint64_t{250'001}, kFrames}) {
    stream.position = durable;
    ASSERT_TRUE(keeper.flush());
    const std::int64_t named = std::stoll(read_file(dir / "cursor"));
    EXPECT_LE(named, static_cast<std::int64_t>(1000 + durable)) << durable;
    // Thinned marks cost a little replay, never much.
    EXPECT_GT(named, static_cast<std::int64_t>(1000 + durable - 20)) << durable;
  }
}

TEST(CursorKeeper, FailedWritesAreLoggedWithThePathAndRetried) {
  TempDir dir;
  const auto path = dir / "cursor";
  std::filesystem::create_directory(dir / "cursor.tmp");
  start_clock();
  CursorKeeper keeper(path, 0, {}, &read_fake_clock);
  LogCapture log;
  const std::uint64_t failures_before = metrics::cursor_write_failures().get();

  keeper.taken(1, 3);
  keeper.check();
  EXPECT_FALSE(keeper.flush());
  EXPECT_EQ(metrics::cursor_write_failures().get() - failures_before, 2u);
  EXPECT_EQ(log.count({R"("level":"ERROR")", R"("message":"cursor flush failed")",
                       "Is a directory (os error 21)", "\"path\":\"" + path.string() + "\""}),
            1);
  EXPECT_EQ(log.count({R"("level":"ERROR")", R"("message":"final cursor flush failed")"}), 1);

  std::filesystem::remove(dir / "cursor.tmp");
  keeper.check();
  EXPECT_EQ(read_file(path), "3\n");
}

TEST(CursorKeeper, HugeIntervalIsNeverDue) {
  TempDir dir;
  start_clock();
  CursorKeeper keeper(dir / "cursor", UINT64_MAX, {}, &read_fake_clock);
  keeper.taken(1, 1);
  fake_now += std::chrono::hours(24 * 365 * 100);
  keeper.check();
  EXPECT_FALSE(std::filesystem::exists(dir / "cursor"));
}

}  // namespace
}  // namespace tarnwell::upstream
