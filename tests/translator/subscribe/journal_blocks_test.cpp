// The journal as replaying clients read it: blocks of consecutive events framed as they are sent,
// a block still being written read on when asked past its end, blocks let go past the bound
// read again the same, retention's dropped files let go of during a long replay, and a damaged
// stretch reported once and then stepped over.

#include "subscribe/journal_blocks.hpp"

#include <gtest/gtest.h>

#include "journal_files.hpp"
#include "tarnwell/subscribe/client_frames.hpp"
#include "telemetry/health_checks.hpp"
#include "telemetry/metrics.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

using subscribe::JournalBlock;
using subscribe::JournalBlocks;

std::string frame_of(const std::string& payload) {
  char header[subscribe::kMaxHeaderSize];
  return std::string(header, subscribe::write_frame_header(header, subscribe::Opcode::Text,
                                                           payload.size())) +
         payload;
}

void expect_holds(const JournalBlock& block, std::uint64_t first, std::uint64_t last) {
  ASSERT_EQ(block.events().size(), last - first + 1);
  std::string frames;
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    const MadeEvent made = made_event(seq, static_cast<std::int64_t>(seq) * 10);
    const JournalBlock::Event& e = block.events()[seq - first];
    EXPECT_EQ(e.journal_seq, seq);
    EXPECT_EQ(e.time_us, made.time_us);
    EXPECT_EQ(block.did(e), made.did);
    EXPECT_EQ(block.collection(e), made.collection);
    EXPECT_EQ(block.payload(e), made.payload);
    frames += frame_of(made.payload);
  }
  EXPECT_EQ(block.frames(0, block.events().size()), frames);
}

TEST(JournalBlocks, FrameRunsOfTheJournalAndReadOnWhereItGrows) {
  TempDir dir;
  auto opened = journal::JournalStore::open_writer({dir / "journal"});
  ASSERT_TRUE(opened);
  journal::JournalStore& store = **opened;
  ASSERT_TRUE(write_file(store, made_events(1, 200, 10, 10)));
  ASSERT_TRUE(write_file(store, made_events(201, 300, 2010, 10)));

  // A bound of one block's bytes: every other block is let go, and read again when asked for.
  for (const std::size_t bound : {std::size_t{1} << 30, std::size_t{1}}) {
    JournalBlocks blocks(store, bound);
    auto first = blocks.block_for(5);
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)->complete());  // its range ends before the journal does
    EXPECT_EQ((*first)->find(5), 4u);
    expect_holds(**first, 1, 255);  // there is no event 0

    auto newest = blocks.block_for(260);
    ASSERT_TRUE(newest);
    EXPECT_FALSE((*newest)->complete());
    EXPECT_EQ((*newest)->end_seq(), 301u);
    expect_holds(**newest, 256, 300);
    EXPECT_EQ(blocks.block_for(5).value()->events().size(), 255u);
  }

  // A block handed out never changes (its holder may read it on another thread): a block read on
  // past its end is a new one, and the same one while nothing was added.
  JournalBlocks blocks(store, std::size_t{1} << 30);
  const auto held = blocks.block_for(300).value();
  EXPECT_EQ(blocks.block_for(301).value(), held);  // nothing new: the same, still open
  ASSERT_TRUE(write_file(store, made_events(301, 600, 3010, 10)));
  const auto grown = blocks.block_for(301).value();
  EXPECT_NE(grown, held);
  EXPECT_TRUE(grown->complete());
  expect_holds(*grown, 256, 511);
  EXPECT_FALSE(held->complete());
  expect_holds(*held, 256, 300);
  expect_holds(*blocks.block_for(512).value(), 512, 600);
}

// A reader keeps the journal's files of its moment on disk; once nobody replays, the blocks let
// go of their readers and retention's dropped files leave the disk.
TEST(JournalBlocks, LetGoOfTheirReadersWhenIdleSoDroppedFilesLeaveTheDisk) {
  TempDir dir;
  auto opened = journal::JournalStore::open_writer({dir / "journal", 0, 1});
  ASSERT_TRUE(opened);
  journal::JournalStore& store = **opened;
  ASSERT_TRUE(write_file(store, made_events(1, 300, 10, 10)));
  JournalBlocks blocks(store, std::size_t{1} << 30);
  ASSERT_TRUE(blocks.block_for(1));  // a reader stands in the first file
  ASSERT_TRUE(write_file(store, made_events(301, 600, 3010, 10)));
  ASSERT_TRUE(store.keep_size());  // past max_bytes: the first file is dropped
  EXPECT_EQ(store.first_seq(), 301u);
  const std::uint64_t pinned = store.bytes_on_disk();

  blocks.let_go_if_idle(std::chrono::steady_clock::now());  // just used: kept
  EXPECT_EQ(store.bytes_on_disk(), pinned);
  blocks.let_go_if_idle(std::chrono::steady_clock::now() + JournalBlocks::kIdle);
  EXPECT_LT(store.bytes_on_disk(), pinned);
  expect_holds(*blocks.block_for(301).value(), 301, 511);  // read again from the journal
}

// A reader in use for a long replay makes a new iterator once its own is old, so the files
// retention drops meanwhile leave the disk while the replay goes on.
TEST(JournalBlocks, AReaderInUseLetsGoOfDroppedFilesOnceItsViewIsOld) {
  TempDir dir;
  auto opened = journal::JournalStore::open_writer({dir / "journal", 0, 1});
  ASSERT_TRUE(opened);
  journal::JournalStore& store = **opened;
  ASSERT_TRUE(write_file(store, made_events(1, 300, 10, 10)));
  ASSERT_TRUE(write_file(store, made_events(301, 600, 3010, 10)));
  JournalBlocks blocks(store, std::size_t{1} << 30);
  blocks.set_reader_refresh(std::chrono::milliseconds(0));
  expect_holds(*blocks.block_for(1).value(), 1, 255);  // the reader stands at 256
  ASSERT_TRUE(write_file(store, made_events(601, 900, 6010, 10)));
  ASSERT_TRUE(store.keep_size());  // past max_bytes: the first two files are dropped
  EXPECT_EQ(store.first_seq(), 601u);
  const std::uint64_t pinned = store.bytes_on_disk();

  // The same reader goes on, through a new view at its next event: the events of the dropped
  // files that it had not read are gone, and so are the files.
  const auto next = blocks.block_for(256).value();
  EXPECT_TRUE(next->complete());
  EXPECT_TRUE(next->events().empty());
  EXPECT_LT(store.bytes_on_disk(), pinned);
  expect_holds(*blocks.block_for(601).value(), 601, 767);
}

// Bytes flipped in a compressed block of the oldest file: the first client to meet it gets an
// error (and is closed), the stretch is counted and on /health; after that every read, also of
// blocks read again from scratch, steps over it to the next readable event.
TEST(JournalBlocks, ADamagedStretchIsReportedOnceThenSteppedOver) {
  TempDir dir;
  {
    auto opened = journal::JournalStore::open_writer({dir / "journal"});
    ASSERT_TRUE(opened);
    for (std::uint64_t file = 0; file < 6; ++file) {
      ASSERT_TRUE(write_file(
          **opened, made_events(file * 1000 + 1, (file + 1) * 1000, file * 10000 + 10, 10)));
    }
  }
  const std::filesystem::path oldest = table_file_paths(dir / "journal").front();
  flip_bytes(oldest, std::filesystem::file_size(oldest) / 3);
  auto opened = journal::JournalStore::open_writer({dir / "journal"});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::uint64_t counted = metrics::journal_damaged_spans().get();

  JournalBlocks blocks(*opened.value(), std::size_t{1} << 30);
  // Block by block as a client reads: the number of errors met, and the events read.
  const auto replay = [&] {
    std::pair<int, std::uint64_t> met{0, 0};
    for (std::uint64_t seq = 1; seq <= 6000 && met.first < 5;) {
      auto block = blocks.block_for(seq);
      if (!block) {
        EXPECT_EQ(block.error().kind, journal::StoreError::Kind::Damaged);
        ++met.first;
        continue;  // the client reconnects where it was
      }
      met.second += (*block)->events().size() - (*block)->find(seq);
      if (!(*block)->complete()) break;
      seq = (*block)->first_seq() + JournalBlocks::kBlockEvents;
    }
    return met;
  };
  const auto first = replay();
  EXPECT_EQ(first.first, 1);
  ASSERT_EQ(blocks.damaged().size(), 1u);
  const journal::DamagedSpan span = blocks.damaged().front();
  EXPECT_EQ(span.file, oldest.filename().string());
  EXPECT_LE(span.end_seq, 1001u);
  EXPECT_EQ(first.second + span.end_seq - span.first_seq, 6000u) << journal::to_string(span);
  EXPECT_EQ(metrics::journal_damaged_spans().get(), counted + 1);
  EXPECT_NE(health::first_problem().find(journal::to_string(span)), std::string::npos)
      << health::first_problem();

  blocks.let_go_if_idle(std::chrono::steady_clock::now() + JournalBlocks::kIdle);
  const auto again = replay();
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(again.second, first.second);
  EXPECT_EQ(metrics::journal_damaged_spans().get(), counted + 1);
}

}  // namespace
}  // namespace tarnwell::testing
