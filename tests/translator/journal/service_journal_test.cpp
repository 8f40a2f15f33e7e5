// The translator with a [translator.journal] table, following tarnwell-replay: the journal reads
// back exactly what the socket's subscribers got, holds every event of the corpus once through
// kill -9 during catch-up, heals when its directory turns read-only, and refuses at start-up what
// it must not touch.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

#include "child_process.hpp"
#include "event_lines.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "journal/journal_store.hpp"
#include "journal_files.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"
#include "text_lines.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test drives the built programs as child processes that meet only through ports and files in
// one temporary directory. A synthetic corpus is decoded into the expected lines, the replay relay
// serves that corpus, and the translator follows the relay into a journal. The journal is then
// read with its command-line tool or opened directly, and its lines are compared with the decoded
// ones once their times are levelled. The corpus must exist before the relay starts, but the
// translator may start before the relay because it keeps reconnecting. Paths and ports stay fixed
// within a test, so a restarted translator finds its old cursor and journal.
const fs::path kJournalTool = kBin / "tools/tarnwell-journal/tarnwell-journal";

class ServiceJournal : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a missing program is named at
  // once and not met later as a timeout.
  void SetUp() override {
    for (const fs::path& program : {kTranslator, kReplay, kDecode, kTail, kSynth, kJournalTool}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "not built: " << program;
    }
  }

  // `frames` frames of the synthetic firehose without relay #error frames, and what
  // tarnwell-decode prints for them (time_us set to 0).
  void make_corpus(int frames) {
    ChildProcess synth({kSynth.string(), "--frames", std::to_string(frames), "--seed", "7",
                        "--without-relay-errors", "--out", corpus().string()},
                       dir_.path(), "synth");
    // ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    ASSERT_EQ(synth.wait_exit(Clock::now() + seconds(90)), 0) << synth.err();
    ChildProcess decode({kDecode.string(), corpus().string(), "--time-us", "0"}, dir_.path(),
                        "decode");
    ASSERT_EQ(decode.wait_exit(Clock::now() + seconds(90)), 0) << decode.err();
    // One entry per decoded event, not per frame: compare event counts with expected_.size(), not
    // with `frames`.
    expected_ = lines_of(decode.out());
  }

  fs::path corpus() const { return dir_ / "corpus.frames"; }
  fs::path journal() const { return dir_ / "journal"; }

  void start_relay(int rate = 0) {
    std::vector<std::string> args{kReplay.string(), corpus().string(), "--bind",
                                  "127.0.0.1:" + std::to_string(relay_port_)};
    // A rate of 0 leaves the option out, so the relay runs at its own default pace.
    if (rate != 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    relay_ = std::make_unique<ChildProcess>(args, dir_.path(), "replay");
    ASSERT_TRUE(relay_->wait_for_output("listening on", Clock::now() + kDeadline));
  }

  std::unique_ptr<ChildProcess> start_translator(const std::function<void()>& in_child = {}) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // child below reads the file.
    std::ofstream(dir_ / "tarnwell.toml")
        << "[logging]\nlevel = \"info\"\n[translator]\nupstream_url = \"ws://127.0.0.1:"
        << relay_port_ << "/xrpc/com.atproto.sync.subscribeRepos\"\ncursor_path = \""
        << (dir_ / "cursor").string() << "\"\ncursor_flush_secs = 0\n"
        << "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 100\nipc_socket_path = \""
        << (dir_ / "events.sock").string()
        << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port_
        << "\"\n[translator.journal]\npath = \"" << journal().string()
        << "\"\nsync_interval_ms = 50\n";
    // The counter gives each start its own name, translator-1 and then translator-2. NO_COLOR
    // keeps colour codes out of the log, which the tests search for plain phrases.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kTranslator.string(), "--config",
                                 (dir_ / "tarnwell.toml").string()},
        dir_.path(), "translator-" + std::to_string(++runs_), in_child,
        EnvOverrides{{"NO_COLOR", "1"}});
  }

  // The journal's events from its start: payloads with time_us, in journal order.
  std::vector<std::string> journal_lines(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{kJournalTool.string(), "read", journal().string(), "--since",
                                  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess read(args, dir_.path(), "read");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(read.wait_exit(Clock::now() + kDeadline), 0) << read.err();
    return lines_of(read.out());
  }

  // Gives 0 when the tool fails or prints no count, so a caller that polls simply tries again. The
  // leading newline ties the match to the start of a line, and 8 is the length of the searched
  // text: "\nevents 300" yields 300.
  std::uint64_t journaled_count() const {
    ChildProcess stats({kJournalTool.string(), "stats", journal().string()}, dir_.path(), "stats");
    if (stats.wait_exit(Clock::now() + kDeadline) != 0) return 0;
    const std::string out = stats.out();
    const std::size_t at = out.find("\nevents ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 8));
  }

  HttpReply get(std::string_view target) const {
    return http_request(static_cast<std::uint16_t>(metrics_port_), "GET", target);
  }

  // Members are destroyed in reverse order, so relay_ goes before the directory it works in.
  TempDir dir_;
  int relay_port_ = free_port();
  int metrics_port_ = free_port();
  int runs_ = 0;
  std::vector<std::string> expected_;
  std::unique_ptr<ChildProcess> relay_;
};

// Works on a copy, so the caller's lines keep their times. take_time_us edits a line in place,
// after which it can equal the decoder's output for time 0.
std::vector<std::string> without_time(std::vector<std::string> lines) {
  for (auto& line : lines)
    take_time_us(line);
  return lines;
}

TEST_F(ServiceJournal, ReadsBackFromAnyTimeWhatTheSocketsSubscribersGot) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(300));
  auto translator = start_translator();
  ASSERT_TRUE(
      poll_until(Clock::now() + kDeadline, [&] { return fs::exists(dir_ / "events.sock"); }));
  // With --count the tail exits by itself after the last expected event; one missed event would
  // leave it waiting until the deadline.
  ChildProcess tail({kTail.string(), (dir_ / "events.sock").string(), "--count",
                     std::to_string(expected_.size())},
                    dir_.path(), "tail");
  // The socket file can exist before the tail has connected, and a subscriber gets only what comes
  // after it connects, so the relay starts later.
  std::this_thread::sleep_for(milliseconds(200));
  start_relay(3000);
  ASSERT_EQ(tail.wait_exit(Clock::now() + kDeadline), 0) << tail.err();
  const std::vector<std::string> socket = lines_of(tail.out());
  ASSERT_EQ(without_time(socket), expected_);
  // The subscriber may be served before the journal's count catches up, hence the poll.
  ASSERT_TRUE(
      poll_until(Clock::now() + kDeadline, [&] { return journaled_count() == expected_.size(); }));

  // From several times: the first event at or after it, then everything, byte for byte.
  std::vector<std::int64_t> times{0};
  // The second, middle and last events each give two start times. Their own stamp t must include
  // them; t + 1 must leave out them and any event sharing t. After the last event that means an
  // empty result.
  for (const std::size_t i : {std::size_t{1}, socket.size() / 2, socket.size() - 1}) {
    std::string line = socket[i];
    const std::int64_t time_us = take_time_us(line);
    times.push_back(time_us);
    times.push_back(time_us + 1);
  }
  for (const std::int64_t since : times) {
    std::vector<std::string> from;
    for (const std::string& line : socket) {
      // The stamp is taken from a copy because the expected line must keep its original bytes.
      std::string copy = line;
      if (take_time_us(copy) >= since) from.push_back(line);
    }
    ChildProcess read(
        {kJournalTool.string(), "read", journal().string(), "--since", std::to_string(since)},
        dir_.path(), "read");
    ASSERT_EQ(read.wait_exit(Clock::now() + kDeadline), 0) << read.err();
    EXPECT_EQ(lines_of(read.out()), from) << "since " << since;
  }
  // The socket's own frames, and nothing from a time after the newest event.
  ChildProcess frames({kJournalTool.string(), "read", journal().string(), "--since", "0",
                       "--frames", "--count", "2"},
                      dir_.path(), "frames");
  ASSERT_EQ(frames.wait_exit(Clock::now() + kDeadline), 0);
  std::string framed;
  for (std::size_t i = 0; i < 2; ++i) {
    // A frame is a four-byte length, lowest byte first, then the payload: 300 bytes give 44, 1, 0,
    // 0. The braced list keeps the zero bytes, which a C string would end at.
    const auto size = static_cast<std::uint32_t>(socket[i].size());
    framed += std::string{static_cast<char>(size), static_cast<char>(size >> 8),
                          static_cast<char>(size >> 16), static_cast<char>(size >> 24)} +
              socket[i];
  }
  EXPECT_EQ(frames.out(), framed);
  ChildProcess check({kJournalTool.string(), "check", journal().string()}, dir_.path(), "check");
  EXPECT_EQ(check.wait_exit(Clock::now() + kDeadline), 0) << check.out();

  translator->signal(SIGTERM);
  EXPECT_EQ(translator->wait_exit(Clock::now() + kDeadline), 0) << translator->out();
}

// kill -9 at seeded moments while the corpus pours in: the journal ends up holding every event
// once, in the relay's order, and the cursor file never names a frame the journal lacks.
TEST_F(ServiceJournal, KillNineDuringCatchUpLosesAndRepeatsNothing) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(3000));
  start_relay(20000);
  // The fixed seed repeats the same delays on each run of the test.
  std::mt19937 random(20261217);
  for (int kill = 0; kill < 3; ++kill) {
    auto translator = start_translator();
    // Waiting for the upgrade puts the kill during intake and not during start-up. The delay below
    // is then 20 to 79 ms.
    ASSERT_TRUE(translator->wait_for_output("upstream upgraded", Clock::now() + kDeadline))
        << translator->out();
    std::this_thread::sleep_for(milliseconds(20 + random() % 60));
    translator->signal(SIGKILL);
    // The process must be gone before its files are read, or they could still change between the
    // two reads.
    translator->wait_exit(Clock::now() + kDeadline);
    // What the cursor names, the journal holds.
    const std::string cursor = read_file(dir_ / "cursor");
    // This kill came before a cursor could be read, so there is nothing to compare.
    if (cursor.empty()) continue;
    TempDir scratch;
    auto store = journal::JournalStore::open_reader(journal(), scratch.path());
    ASSERT_TRUE(store) << store.error().message;
    const auto tail = (*store)->tail().value();
    ASSERT_TRUE(tail) << "cursor " << cursor << " but an empty journal";
    // The journal may be ahead of the cursor, but not behind it: cursor 120 with a tail at 125
    // passes, 126 would mean a lost frame. Frames in between may come again after the restart and
    // must not be stored twice.
    EXPECT_LE(std::stoll(cursor), tail->relay_seq) << "kill " << kill;
  }
  auto translator = start_translator();
  // With >= a repeated event also ends the wait, and the exact comparison below then reports it
  // instead of a timeout.
  ASSERT_TRUE(
      poll_until(Clock::now() + seconds(60), [&] { return journaled_count() >= expected_.size(); }))
      << journaled_count() << " of " << expected_.size() << "\n"
      << translator->out();
  EXPECT_EQ(without_time(journal_lines()), expected_);
  ChildProcess check({kJournalTool.string(), "check", journal().string()}, dir_.path(), "check");
  EXPECT_EQ(check.wait_exit(Clock::now() + kDeadline), 0) << check.out();
}

// The journal's directory turns read-only under a service that is not root: intake waits, the
// health check says why, and once it is writable again everything arrives, once.
TEST_F(ServiceJournal, AReadOnlyDirectoryHoldsIntakeUntilItIsWritableAgain) {
  // Root ignores directory write bits, so the fault only works on a service that has dropped to
  // another user, which takes root to arrange.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  ASSERT_NO_FATAL_FAILURE(make_corpus(1000));
  constexpr uid_t kNobody = 65534;
  // The other user must also be able to create the cursor and socket here, beside the journal.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::create_directories(journal());
  ASSERT_EQ(::chown(journal().c_str(), kNobody, kNobody), 0);
  start_relay(500);
  // Groups are dropped before the user, since after setuid the process may no longer change them.
  auto translator = start_translator([] {
    ::setgroups(0, nullptr);
    (void)!::setgid(kNobody);
    (void)!::setuid(kNobody);
  });
  // Some events must be stored first, so that the fault strikes a journal already in use.
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline, [&] { return journaled_count() > 0; }))
      << translator->out() << translator->err();
  // The write bits of a directory govern creating, renaming and removing its entries; files
  // already open stay writable. The failure may therefore come a little later, and reading still
  // works.
  fs::permissions(journal(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  HttpReply health;
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] {
                           // Kept outside the lambda so that the status check below uses the very
                           // reply that matched.
                           health = get("/health");
                           return health.body.find("journal writes failing") != std::string::npos;
                         }))
      << health.body << "\n"
      << translator->out();
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(translator->out().find("journal write failed; intake waits"), std::string::npos);
  // The owner's bit is enough, because the journal belongs to the service's user.
  fs::permissions(journal(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(poll_until(Clock::now() + seconds(60), [&] {
    return journaled_count() >= expected_.size();
  })) << translator->out();
  EXPECT_NE(translator->out().find("journal writes again; intake resumes"), std::string::npos);
  EXPECT_EQ(without_time(journal_lines()), expected_);
}

TEST_F(ServiceJournal, StartUpRefusesAJournalItMustNotTouch) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(10));
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  // Declared outside the cases because one case's prepare step fills it and the loop must keep it
  // alive while the second service starts.
  std::unique_ptr<ChildProcess> holder;
  const Case cases[] = {
      {"not a journal",
       [&] {
         fs::create_directories(journal());
         std::ofstream(journal() / "notes.txt") << "precious\n";
       },
       "Error: journal " + journal().string() +
           " is not empty and holds no journal; refusing to write into it\n"},
      // (The file is still there: checked by the next case's start, which removes it.)
      {"held by another service",
       [&] {
         holder = start_translator();
         // The first service must have the journal open before the second starts, or the second
         // could win it.
         ASSERT_TRUE(holder->wait_for_output("journal open", Clock::now() + kDeadline));
       },
       "Error: journal " + journal().string() +
           " is open in another process (a second service on the same path?)"},
      // Bytes flipped in a compressed block of the newest table file.
      {"damaged",
       [&] {
         {
           // The inner block closes the writer before the file is damaged, so the bytes are
           // flipped in a finished table.
           auto store = journal::JournalStore::open_writer({journal()});
           ASSERT_TRUE(store);
           ASSERT_TRUE(write_file(**store, made_events(1, 2000, 1000)));
         }
         const fs::path newest = table_file_paths(journal()).back();
         flip_bytes(newest, fs::file_size(newest) / 2);
       },
       "Error: journal " + journal().string() + ": table file "},
  };
  // No relay runs here: each start must fail on the journal alone. Every case begins with the
  // directory removed, so nothing carries over from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(journal());
    c.prepare();
    auto translator = start_translator();
    EXPECT_EQ(translator->wait_exit(Clock::now() + kDeadline), 1);
    // Only the beginning is compared, since some messages go on with details such as the table
    // file's name.
    EXPECT_TRUE(translator->err().starts_with(c.error)) << translator->err();
    // Lets go of the first service before the next round removes the journal under it.
    holder.reset();
  }
}

}  // namespace
}  // namespace tarnwell::testing
