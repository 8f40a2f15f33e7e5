// The journal as replaying clients read it: blocks of consecutive events framed as they are sent,
// a block still being written read on when asked past its end, and blocks let go past the bound
// read again the same.

#include "subscribe/journal_blocks.hpp"

#include <gtest/gtest.h>

#include "../journal/journal_files.hpp"
#include "tarnwell/subscribe/client_frames.hpp"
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

  JournalBlocks blocks(store, std::size_t{1} << 30);
  const auto growing = blocks.block_for(300).value();
  EXPECT_EQ(blocks.block_for(301).value(), growing);  // nothing new: the same, still open
  ASSERT_TRUE(write_file(store, made_events(301, 600, 3010, 10)));
  EXPECT_EQ(blocks.block_for(301).value(), growing);
  EXPECT_TRUE(growing->complete());
  expect_holds(*growing, 256, 511);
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

}  // namespace
}  // namespace tarnwell::testing
