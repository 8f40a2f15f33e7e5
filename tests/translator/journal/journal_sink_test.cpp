// The journal sink: events stamped and written in order, a durable point that never passes what
// is on disk, a relay's replay after a restart written once, and a full disk that holds intake
// until it has room again, losing and doubling nothing.

#include "journal/journal_sink.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "journal_files.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

using journal::JournalSettings;
using journal::JournalSink;
using std::chrono::seconds;

std::unique_ptr<JournalSink> open_sink(const std::filesystem::path& path) {
  JournalSettings settings;
  settings.path = path;
  settings.sync_interval_ms = 20;
  auto sink = JournalSink::open(settings, std::make_shared<sink::IntakeGate>());
  EXPECT_TRUE(sink) << sink.error().message;
  return sink ? std::move(sink).value() : nullptr;
}

// Recent times: older events would go with the journal's age limit.
const std::int64_t kStart = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();

// `count` identity events of relay frame `seq`, whose DIDs name the frame, numbered by the sink
// as the frame pump numbers them.
std::vector<sink::EventItem> frame_events(JournalSink& sink, std::int64_t seq, int count = 2) {
  std::vector<sink::EventItem> events;
  sink::JournalNumbering& numbering = sink.numbering();
  numbering.begin_frame(seq);
  for (int i = 0; i < count; ++i) {
    const std::string did = "did:plc:" + std::to_string(seq) + "-" + std::to_string(i);
    decode::EventView view;
    view.did = did;
    view.time_us = kStart + seq;
    view.kind = decode::EventKind::Identity;
    view.identity.emplace();
    view.identity->did = did;
    events.push_back(
        sink::make_outbound(view, numbering.next_place(), static_cast<std::uint32_t>(i)).value());
    numbering.advance();
  }
  return events;
}

// Offers relay frames `first`..`last` at positions from `position`, as the pump does.
void offer_frames(JournalSink& sink, std::uint64_t& position, std::int64_t first, std::int64_t last,
                  std::vector<sink::EventItem>* offered = nullptr) {
  for (std::int64_t seq = first; seq <= last; ++seq) {
    const auto events = frame_events(sink, seq);
    ASSERT_TRUE(sink.offer({++position, seq, events})) << seq;
    if (offered) offered->insert(offered->end(), events.begin(), events.end());
    sink.end_burst();
  }
}

// The DIDs the journal holds, in journal order; a DID names its frame and event.
std::vector<std::string> journaled_dids(const journal::JournalStore& store) {
  std::vector<std::string> dids;
  auto reader = store.read_from(0);
  for (std::uint64_t expected = 1;; ++expected) {
    auto next = reader.next();
    if (!next || !*next) break;
    EXPECT_EQ((*next)->journal_seq, expected) << "a hole or a repeat";
    dids.emplace_back((*next)->record.did);
  }
  return dids;
}

std::vector<std::string> dids_of_frames(std::int64_t first, std::int64_t last) {
  std::vector<std::string> dids;
  for (std::int64_t seq = first; seq <= last; ++seq)
    for (int i = 0; i < 2; ++i)
      dids.push_back("did:plc:" + std::to_string(seq) + "-" + std::to_string(i));
  return dids;
}

TEST(JournalSink, WritesInOrderAndTheRelaysReplayOnce) {
  TempDir dir;
  std::uint64_t position = 0;
  {
    auto sink = open_sink(dir / "journal");
    ASSERT_TRUE(sink);
    std::vector<sink::EventItem> offered;
    offer_frames(*sink, position, 101, 150, &offered);
    ASSERT_TRUE(sink->wait_until_durable(Clock::now() + seconds(10)));
    EXPECT_EQ(sink->durable_position(), 50u);
    for (std::size_t i = 0; i < offered.size(); ++i)
      EXPECT_EQ(offered[i]->journal_seq(), std::optional<std::uint64_t>(i + 1));
    sink->finish(Clock::now() + seconds(10));
  }
  // After a restart the relay sends again from an older cursor: what the journal holds is
  // taken (durable at once) and not written again, and what follows it is.
  position = 0;
  auto sink = open_sink(dir / "journal");
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->newest_time_us(), kStart + 150);
  sink->connection_starting(120);
  std::vector<sink::EventItem> replayed;
  offer_frames(*sink, position, 121, 150, &replayed);
  EXPECT_EQ(sink->durable_position(), 30u);
  for (const auto& item : replayed)
    EXPECT_EQ(item->journal_place().state(), sink::JournalPlace::State::AlreadyHeld);
  offer_frames(*sink, position, 151, 160);
  // The relay's numbering restarted lower: new events, not a replay.
  sink->connection_starting(160);
  offer_frames(*sink, position, 1, 5);
  // A replay cut short by a numbering that restarts again ends there.
  sink->connection_starting(3);
  offer_frames(*sink, position, 4, 5);
  offer_frames(*sink, position, 2, 3);
  ASSERT_TRUE(sink->wait_until_durable(Clock::now() + seconds(10)));
  EXPECT_EQ(sink->durable_position(), position);

  std::vector<std::string> expected = dids_of_frames(101, 160);
  for (const auto& more : {dids_of_frames(1, 5), dids_of_frames(2, 3)})
    expected.insert(expected.end(), more.begin(), more.end());
  const std::vector<std::string> journaled = journaled_dids(sink->store());
  ASSERT_EQ(journaled.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(journaled[i], expected[i]) << i;
}

// A small file system of our own, filled under the journal. Needs root (and the mount
// capability): skipped otherwise.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ =
        ::geteuid() == 0 && ::mount("tarnwell-test", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Leaves about `left` bytes free.
  void fill(std::size_t left) {
    std::ofstream filler(at_ / "filler", std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (free_bytes() > left + block.size() && filler.write(block.data(), block.size())) {
      filler.flush();
    }
  }
  void empty() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::size_t free_bytes() const { return std::filesystem::space(at_).available; }
  std::filesystem::path at_;
  bool mounted_ = false;
};

TEST(JournalSink, AFullDiskHoldsIntakeUntilItHasRoomAgain) {
  TempDir dir;
  SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  auto sink = open_sink(dir / "disk" / "journal");
  ASSERT_TRUE(sink);
  std::uint64_t position = 0;
  offer_frames(*sink, position, 1, 100);
  ASSERT_TRUE(sink->wait_until_durable(Clock::now() + seconds(10)));

  // Twice: a second episode heals like the first. A refused frame is offered again as it was,
  // numbers and all, as the pump does.
  std::vector<sink::EventItem> refused;
  for (int episode = 0; episode < 2; ++episode) {
    SCOPED_TRACE(episode);
    disk.fill(4096);
    const std::int64_t first = static_cast<std::int64_t>(position) + 1;
    // Frames keep coming until the sink refuses one: then intake waits, and says why.
    std::int64_t seq = first;
    const auto deadline = Clock::now() + seconds(20);
    while (Clock::now() < deadline) {
      const auto events = refused.empty() ? frame_events(*sink, seq) : std::exchange(refused, {});
      if (!sink->offer({position + 1, seq, events})) {
        refused = events;
        break;
      }
      ++position;
      ++seq;
      sink->end_burst();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(sink->accepting());
    EXPECT_NE(sink->problem().find("journal writes failing"), std::string::npos) << sink->problem();
    const std::uint64_t held = sink->durable_position();
    EXPECT_LT(held, position);
    disk.empty();
    ASSERT_TRUE(poll_until(Clock::now() + seconds(30), [&] { return sink->accepting(); }))
        << sink->problem();
    EXPECT_EQ(sink->problem(), "");
    ASSERT_TRUE(sink->wait_until_durable(Clock::now() + seconds(10)));
    EXPECT_EQ(sink->durable_position(), position);
  }
  EXPECT_EQ(journaled_dids(sink->store()), dids_of_frames(1, static_cast<std::int64_t>(position)));
}

}  // namespace
}  // namespace tarnwell::testing
