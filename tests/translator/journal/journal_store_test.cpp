// The journal's store on disk: what it holds read back in order, a time found without a scan,
// retention by age and size, small files merged, and directories it must not touch.

#include "journal/journal_store.hpp"

#include <gtest/gtest.h>

#include <rocksdb/db.h>
#include <rocksdb/sst_file_reader.h>

#include <fstream>

#include "journal_files.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

using journal::JournalStore;
using journal::StoreError;
using journal::StoreOptions;

std::unique_ptr<JournalStore> open_store(const std::filesystem::path& path,
                                         std::uint64_t max_age_secs = 0,
                                         std::uint64_t max_bytes = std::uint64_t{1} << 40) {
  auto store = JournalStore::open_writer(StoreOptions{path, max_age_secs, max_bytes});
  EXPECT_TRUE(store) << store.error().message;
  return store ? std::move(store).value() : nullptr;
}

TEST(JournalStore, HoldsEventsInOrderAndFindsATimeWithoutAScan) {
  TempDir dir;
  auto store = open_store(dir / "journal");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->tail().value(), std::nullopt);
  EXPECT_EQ(store->seek_time(0).value(), std::nullopt);
  // Times 1000, 1010, ... with a run of equal times in the second file (a clock held still).
  ASSERT_TRUE(write_file(*store, made_events(1, 100, 1000, 10)));
  std::vector<MadeEvent> still = made_events(101, 150, 2000, 0);
  ASSERT_TRUE(write_file(*store, still));
  ASSERT_TRUE(write_file(*store, made_events(151, 200, 3000, 10)));

  EXPECT_EQ(store->first_seq(), 1u);
  EXPECT_EQ(store->tail().value()->journal_seq, 200u);
  EXPECT_EQ(store->tail().value()->time_us, 3490);
  EXPECT_EQ(store->oldest_time_us().value(), 1000);
  struct Case {
    std::int64_t time_us;
    std::optional<std::uint64_t> first;
  };
  const Case cases[] = {
      {0, 1},                                          // older than everything: from the oldest
      {1000, 1},                                       // exactly the oldest
      {1001, 2},                                       // between two events: the later
      {1990, 100}, {1991, 101}, {2000, 101},           // the first of equal times
      {2001, 151}, {3490, 200}, {3491, std::nullopt},  // newer than everything: nothing yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(store->seek_time(c.time_us).value(), c.first) << c.time_us;

  auto reader = store->read_from(150);
  auto entry = reader.next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->journal_seq, 150u);
  EXPECT_EQ((*entry)->record.payload, still.back().payload);
  EXPECT_EQ((*entry)->record.did, still.back().did);
  EXPECT_EQ((*entry)->record.collection, still.back().collection);
  EXPECT_EQ((*entry)->record.time_us, 2000);
  // At the end, a reader sees what is added after it got there.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.next().value(), std::nullopt);
  ASSERT_TRUE(write_file(*store, made_events(201, 201, 4000)));
  entry = reader.next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->journal_seq, 201u);
}

TEST(JournalStore, AReaderBesideTheWriterSeesWhatWasWrittenAndCatchesUp) {
  TempDir dir;
  auto writer = open_store(dir / "journal");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(write_file(*writer, made_events(1, 10, 100)));
  auto reader = JournalStore::open_reader(dir / "journal", dir / "reader");
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ((*reader)->tail().value()->journal_seq, 10u);
  ASSERT_TRUE(write_file(*writer, made_events(11, 20, 200)));
  ASSERT_TRUE((*reader)->catch_up());
  EXPECT_EQ(held_seqs(**reader).size(), 20u);
}

TEST(JournalStore, DropsWholeFilesByAgeAndBySizeAndMergesSmallFiles) {
  TempDir dir;
  constexpr std::int64_t kNow = 1'000'000'000'000;
  {
    // Ten files, each a minute apart, the newest a minute old; a limit of 5.5 minutes keeps the
    // newest five whole files.
    auto store = open_store(dir / "age", 330);
    ASSERT_TRUE(store);
    for (std::uint64_t file = 0; file < 10; ++file) {
      ASSERT_TRUE(write_file(
          *store, made_events(file * 10 + 1, file * 10 + 10, kNow - (10 - file) * 60'000'000)));
    }
    ASSERT_TRUE(store->keep_age(kNow));
    EXPECT_EQ(store->first_seq(), 51u);
    EXPECT_EQ(store->tail().value()->journal_seq, 100u);
    // Everything older than the limit: all of it goes.
    ASSERT_TRUE(store->keep_age(kNow + 3'600'000'000));
    EXPECT_EQ(store->first_seq(), std::nullopt);
  }
  {
    // Files of about 3 KB each: a limit of 20 KB keeps the newest few, the newest always.
    auto store = open_store(dir / "size", 0, 20'000);
    ASSERT_TRUE(store);
    for (std::uint64_t file = 0; file < 20; ++file)
      ASSERT_TRUE(write_file(*store, made_events(file * 100 + 1, file * 100 + 100, kNow)));
    ASSERT_TRUE(store->keep_size());
    const auto first = store->first_seq();
    ASSERT_TRUE(first);
    EXPECT_GT(*first, 1000u);
    EXPECT_EQ(*first % 100, 1u) << "whole files only";
    EXPECT_EQ(store->tail().value()->journal_seq, 2000u);
    EXPECT_EQ(held_seqs(*store).size(), 2000 - *first + 1) << "no hole in what is kept";
  }
  {
    auto store = open_store(dir / "merge");
    ASSERT_TRUE(store);
    for (std::uint64_t file = 0; file < 130; ++file)
      ASSERT_TRUE(write_file(*store, made_events(file * 10 + 1, file * 10 + 10, kNow)));
    const std::size_t before = table_files(dir / "merge");
    ASSERT_TRUE(store->keep_size());
    EXPECT_LT(table_files(dir / "merge"), before / 10);
    EXPECT_EQ(held_seqs(*store).size(), 1300u);
  }
}

// A journal written with zstd and then with LZ4 (the setting changed between two runs) reads
// both, and a merge of their small files makes one LZ4 file of every event, bytes unchanged.
TEST(JournalStore, FilesOfEitherCompressionReadAndMergeIntoTheConfiguredOne) {
  TempDir dir;
  constexpr std::int64_t kNow = 1'000'000'000'000;
  const std::vector<MadeEvent> events = made_events(1, 1300, kNow);
  const auto write_files = [&](bool lz4, std::uint64_t first_file, std::uint64_t end_file) {
    auto store = JournalStore::open_writer(StoreOptions{dir / "journal", 0, 1ULL << 40, lz4});
    ASSERT_TRUE(store) << store.error().message;
    for (std::uint64_t file = first_file; file < end_file; ++file) {
      const auto from = events.begin() + static_cast<std::ptrdiff_t>(file * 10);
      ASSERT_TRUE(write_file(**store, std::vector<MadeEvent>(from, from + 10)));
    }
    if (lz4) {
      ASSERT_TRUE((*store)->keep_size());
    }
  };
  write_files(false, 0, 65);
  write_files(true, 65, 130);

  auto store = JournalStore::open_writer(StoreOptions{dir / "journal"});
  ASSERT_TRUE(store) << store.error().message;
  const auto files = (*store)->table_files();
  ASSERT_EQ(files.size(), 1u) << "the small files merged";
  rocksdb::SstFileReader file_reader{rocksdb::Options()};
  ASSERT_TRUE(file_reader.Open(files.front().path.string()).ok());
  EXPECT_EQ(file_reader.GetTableProperties()->compression_name, "LZ4");
  auto reader = (*store)->read_from(1);
  for (const MadeEvent& event : events) {
    auto next = reader.next();
    ASSERT_TRUE(next && *next) << event.journal_seq;
    EXPECT_EQ((*next)->journal_seq, event.journal_seq);
    EXPECT_EQ((*next)->record.payload, event.payload);
  }
}

// A file of over 4 MiB written at once comes from a catch-up and takes the catch-up compression
// (LZ4 unless set otherwise), whatever the journal's own.
TEST(JournalStore, AFileOfACatchUpTakesTheCatchUpCompression) {
  struct Case {
    bool lz4;
    bool catch_up_lz4;
    std::string written_with;
  };
  const Case cases[] = {{false, true, "LZ4"}, {false, false, "ZSTD"}, {true, false, "ZSTD"}};
  for (const Case& c : cases) {
    TempDir dir;
    auto store = JournalStore::open_writer(
        StoreOptions{dir / "journal", 0, std::uint64_t{1} << 40, c.lz4, c.catch_up_lz4});
    ASSERT_TRUE(store) << store.error().message;
    std::vector<MadeEvent> events = made_events(1, 2500, 1000);
    for (MadeEvent& event : events)
      event.payload += std::string(2000, 'x');
    ASSERT_TRUE(write_file(**store, events));
    const auto files = (*store)->table_files();
    ASSERT_EQ(files.size(), 1u);
    rocksdb::SstFileReader file_reader{rocksdb::Options()};
    ASSERT_TRUE(file_reader.Open(files.front().path.string()).ok());
    EXPECT_EQ(file_reader.GetTableProperties()->compression_name, c.written_with) << c.lz4;
    auto reader = (*store)->read_from(2500);
    auto last = reader.next();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->record.payload, events.back().payload);
  }
}

TEST(JournalStore, RefusesWhatIsNoJournalAndLeavesItAsItIs) {
  TempDir dir;
  std::filesystem::create_directories(dir / "other");
  std::ofstream(dir / "other" / "notes.txt") << "precious\n";
  {
    // A RocksDB database of someone else's.
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, (dir / "plain").string(), &db).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "key", "value").ok());
    delete db;
    auto store = JournalStore::open_writer(StoreOptions{dir / "journal"});
    ASSERT_TRUE(store);
  }
  std::filesystem::copy(dir / "journal", dir / "damaged", std::filesystem::copy_options::recursive);
  for (const auto& entry : std::filesystem::directory_iterator(dir / "damaged")) {
    if (entry.path().filename().string().starts_with("MANIFEST")) {
      std::ofstream(entry.path(), std::ios::trunc) << "not a manifest";
    }
  }
  struct Case {
    std::string name;
    StoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"other", StoreError::Kind::NotAJournal, "is not empty and holds no journal"},
      {"plain", StoreError::Kind::NotAJournal, "is not a tarnwell journal"},
      {"damaged", StoreError::Kind::Damaged, "journal " + (dir / "damaged").string()},
  };
  for (const Case& c : cases) {
    auto refused = JournalStore::open_writer(StoreOptions{dir / c.name});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name << ": " << refused.error().message;
    EXPECT_NE(refused.error().message.find(c.message), std::string::npos)
        << refused.error().message;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "other" / "notes.txt"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "other"),
                          std::filesystem::directory_iterator()),
            1);

  // A second writer on a journal in use.
  auto first = open_store(dir / "journal");
  ASSERT_TRUE(first);
  auto second = JournalStore::open_writer(StoreOptions{dir / "journal"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, StoreError::Kind::InUse) << second.error().message;
  EXPECT_NE(second.error().message.find("open in another process"), std::string::npos)
      << second.error().message;
}

}  // namespace
}  // namespace tarnwell::testing
