// A damaged journal: bytes flipped inside compressed blocks, in a file's index and footer, a file
// cut short. The start-up refuses damage in the newest files naming the file; readers of older
// files (the store's, tarnwell-journal) name the unreadable events, step past them and never
// hand out an altered event; and a file overlapping the journal is never added.

#include <gtest/gtest.h>

#include <map>

#include "command.hpp"
#include "journal/journal_store.hpp"
#include "journal_files.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

using journal::JournalStore;
using journal::StoreError;
using journal::StoreOptions;

const std::filesystem::path kToolPath =
    std::filesystem::path(TARNWELL_BIN_DIR) / "tools/tarnwell-journal/tarnwell-journal";

constexpr std::uint64_t kFiles = 6;
constexpr std::uint64_t kEventsPerFile = 1000;

// Payloads of about 400 bytes that compress no better than real ones: a file is a dozen blocks.
MadeEvent padded_event(std::uint64_t seq) {
  MadeEvent event = made_event(seq, static_cast<std::int64_t>(seq) * 1000);
  std::string text;
  std::uint64_t state = seq * 2654435761u + 1;
  for (int i = 0; i < 400; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    text.push_back("abcdefghijklmnopqrstuvwxyz0123456789 "[(state >> 33) % 37]);
  }
  event.payload.pop_back();  // the closing brace
  event.payload += R"(,"text":")" + text + R"("})";
  return event;
}

// Writes kFiles files of kEventsPerFile events; the payloads by journal seq.
std::map<std::uint64_t, std::string> build_journal(const std::filesystem::path& path) {
  std::map<std::uint64_t, std::string> payloads;
  auto store = JournalStore::open_writer(StoreOptions{path, 0, std::uint64_t{1} << 40});
  EXPECT_TRUE(store) << store.error().message;
  for (std::uint64_t file = 0; file < kFiles; ++file) {
    std::vector<MadeEvent> events;
    for (std::uint64_t seq = file * kEventsPerFile + 1; seq <= (file + 1) * kEventsPerFile; ++seq) {
      events.push_back(padded_event(seq));
      payloads[seq] = events.back().payload;
    }
    EXPECT_TRUE(write_file(**store, events));
  }
  return payloads;
}

struct Damage {
  const char* name;
  double at;         // where in the file, as a fraction of its size
  int from_end = 0;  // or this many bytes before its end
  bool cut = false;  // truncated there instead of flipped
};

void apply(const Damage& damage, const std::filesystem::path& file) {
  const std::uint64_t size = std::filesystem::file_size(file);
  const std::uint64_t at = damage.from_end != 0
                               ? size - static_cast<std::uint64_t>(damage.from_end)
                               : static_cast<std::uint64_t>(static_cast<double>(size) * damage.at);
  if (damage.cut) {
    std::filesystem::resize_file(file, at);
  } else {
    flip_bytes(file, at);
  }
}

const Damage kDamages[] = {
    {"first compressed block", 0.01},    {"a compressed block in the middle", 0.5},
    {"the last compressed block", 0.85}, {"the index and footer", 0, 80},
    {"cut in half", 0.5, 0, true},
};

TEST(JournalDamage, TheStartUpRefusesDamageInTheNewestFileAndNamesIt) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    build_journal(dir / "journal");
    const std::filesystem::path newest = table_file_paths(dir / "journal").back();
    apply(damage, newest);
    auto opened = JournalStore::open_writer(StoreOptions{dir / "journal"});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find(newest.filename().string()), std::string::npos)
        << opened.error().message;
  }
}

// Damage in the oldest file, which the start-up does not read: every reader meets it, names the
// events it lost and goes on after them; none hands out an altered event.
TEST(JournalDamage, ReadersOfAnOldDamagedFileNameTheLostEventsAndGoOnAfterThem) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    const auto payloads = build_journal(dir / "journal");
    const std::filesystem::path oldest = table_file_paths(dir / "journal").front();
    apply(damage, oldest);
    auto opened = JournalStore::open_writer(StoreOptions{dir / "journal"});
    if (damage.cut || damage.from_end != 0) {
      // RocksDB opens every file as it opens the journal: a file cut short or whose index or
      // footer is damaged is refused then.
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().message.find(oldest.filename().string()), std::string::npos)
          << opened.error().message;
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    const JournalStore& store = **opened;

    auto reader = store.read_from(1);
    std::vector<journal::DamagedSpan> spans;
    std::uint64_t read = 0;
    for (;;) {
      auto next = reader.next();
      if (!next) {
        ASSERT_EQ(next.error().kind, StoreError::Kind::Damaged) << next.error().message;
        EXPECT_NE(next.error().message.find(oldest.filename().string()), std::string::npos)
            << next.error().message;
        auto span = reader.skip_damage();
        ASSERT_TRUE(span) << span.error().message;
        ASSERT_LT(span->first_seq, span->end_seq);
        spans.push_back(*span);
        ASSERT_LT(spans.size(), 10u);
        continue;
      }
      if (!*next) break;
      ++read;
      ASSERT_EQ((*next)->record.payload, payloads.at((*next)->journal_seq));
    }
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].file, oldest.filename().string());
    // Only the oldest file's events are lost, and every other event is read.
    EXPECT_GE(spans[0].first_seq, 1u);
    EXPECT_LE(spans[0].end_seq, kEventsPerFile + 1);
    EXPECT_EQ(read + spans[0].end_seq - spans[0].first_seq, kFiles * kEventsPerFile);

    // A time inside the lost stretch is found at or before the first event after it.
    const auto found = store.seek_time(static_cast<std::int64_t>(spans[0].first_seq) * 1000 + 1);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_LE(found->value(), spans[0].end_seq);

    // tarnwell-journal beside the writer: check names the file, read names the stretch and
    // writes every other event, both with status 1.
    const std::string journal = shell_quoted((dir / "journal").string());
    const std::string tool = shell_quoted(kToolPath.string());
    const CommandResult check = run_command(tool + " check " + journal + " 2>&1");
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_NE(check.output.find(oldest.filename().string()), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("DAMAGED"), std::string::npos) << check.output;
    const CommandResult lines =
        run_command(tool + " read " + journal + " --since 0 2>/dev/null | wc -l");
    EXPECT_EQ(std::stoull(lines.output), read);
    const CommandResult errors =
        run_command("(" + tool + " read " + journal + " --since 0 2>&1 >/dev/null)");
    EXPECT_EQ(errors.status, 1) << errors.output;
    EXPECT_NE(errors.output.find("skipped " + journal::to_string(spans[0])), std::string::npos)
        << errors.output;
  }
}

// A file cut short or gone under a journal that is already open (the tool opens beside a
// service, whose view quietly leaves out the files after it): check says so, naming what is on
// disk.
TEST(JournalDamage, CheckFindsAFileCutShortOrGone) {
  struct Case {
    const char* name;
    bool remove;
  };
  for (const Case c : {Case{"cut short", false}, Case{"gone", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    build_journal(dir / "journal");
    const std::filesystem::path middle = table_file_paths(dir / "journal")[2];
    // Opened first, as the tool finds a running service's journal.
    auto writer = JournalStore::open_writer(StoreOptions{dir / "journal"});
    ASSERT_TRUE(writer);
    if (c.remove) {
      std::filesystem::remove(middle);
    } else {
      std::filesystem::resize_file(middle, std::filesystem::file_size(middle) / 2);
    }
    const std::string journal = shell_quoted((dir / "journal").string());
    const std::string tool = shell_quoted(kToolPath.string());
    const CommandResult check = run_command(tool + " check " + journal + " 2>&1");
    EXPECT_NE(check.status, 0) << check.output;
    if (!c.remove) {
      EXPECT_NE(check.output.find(middle.filename().string()), std::string::npos) << check.output;
    }
    EXPECT_NE(check.output.find("missing or cut short"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find(": ok"), std::string::npos) << check.output;
  }
}

TEST(JournalDamage, AFileOverlappingTheJournalIsNeverAdded) {
  TempDir dir;
  auto store = JournalStore::open_writer(StoreOptions{dir / "journal"});
  ASSERT_TRUE(store);
  ASSERT_TRUE(write_file(**store, made_events(1, 100, 1000)));
  // Numbers reused: the events they would hide stay, the new ones are refused whole.
  std::vector<MadeEvent> again = made_events(50, 60, 5000);
  for (MadeEvent& event : again)
    event.payload = R"({"reused":true})";
  ASSERT_FALSE(write_file(**store, again));
  auto reader = (*store)->read_from(1);
  for (std::uint64_t seq = 1; seq <= 100; ++seq) {
    auto next = reader.next();
    ASSERT_TRUE(next && *next);
    ASSERT_EQ((*next)->record.payload,
              made_event(seq, 1000 + static_cast<std::int64_t>(seq) - 1).payload);
  }
  EXPECT_TRUE(write_file(**store, made_events(101, 110, 2000)));
  EXPECT_EQ(held_seqs(**store).size(), 110u);
}

}  // namespace
}  // namespace tarnwell::testing
