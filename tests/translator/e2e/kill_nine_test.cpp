// kill -9 at random moments loses nothing: tarnwell-replay serves a corpus of identity frames
// (seq 1..N) at a steady rate, the translator is killed with SIGKILL at seeded random moments and
// restarted, and a subscriber (tarnwell-tail) records every event of every run. Checked: the
// cursor file is always a whole decimal number and a line feed and never goes backwards, every
// restart resumes from what the file holds, and all runs together cover the corpus, with
// duplicates only above the cursor the restart found.
//
// scripts/crash-test runs this test with more kills: TARNWELL_CRASH_KILLS, TARNWELL_CRASH_SEED
// and TARNWELL_CRASH_FRAMES override the defaults, and a summary line is printed per restart.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cbor_builder.hpp"
#include "child_process.hpp"
#include "free_port.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

// The identity seq of every complete line tarnwell-tail printed.
std::vector<std::int64_t> received_seqs(const std::string& lines) {
  std::vector<std::int64_t> seqs;
  // A line cut short by the kill has no line feed yet: it is not counted.
  std::istringstream in(lines.substr(0, lines.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("\"seq\":");
    if (at != std::string::npos) seqs.push_back(std::stoll(line.substr(at + 6)));
  }
  return seqs;
}

// Reads the cursor file over and over while the runs go on: every content seen must be a whole
// number and a line feed (or no file yet), and the numbers must never go down.
class CursorWatch {
 public:
  explicit CursorWatch(fs::path path) : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~CursorWatch() {
    stop_ = true;
    thread_.join();
  }
  std::int64_t highest() const { return highest_; }
  std::string fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
  }
  std::uint64_t reads() const { return reads_; }

 private:
  void watch() {
    while (!stop_) {
      std::ifstream in(path_, std::ios::binary);
      if (in) {
        std::stringstream all;
        all << in.rdbuf();
        check(all.str());
        ++reads_;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  void check(const std::string& content) {
    const bool whole = content.size() >= 2 && content.back() == '\n' &&
                       content.find_first_not_of("0123456789") == content.size() - 1;
    std::lock_guard lock(mutex_);
    if (!whole) {
      if (fault_.empty()) fault_ = "cursor file held \"" + content + "\"";
      return;
    }
    const std::int64_t value = std::stoll(content);
    if (value < highest_ && fault_.empty()) {
      fault_ = "cursor went back from " + std::to_string(highest_) + " to " + content;
    }
    highest_ = std::max<std::int64_t>(highest_, value);
  }

  fs::path path_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> highest_{0};
  std::atomic<std::uint64_t> reads_{0};
  mutable std::mutex mutex_;
  std::string fault_;
  std::thread thread_;
};

std::int64_t cursor_in(const fs::path& path) {
  const std::string content = read_file(path);
  return content.empty() ? 0 : std::stoll(content);
}

TEST(KillNine, EveryRestartResumesFromTheFileAndTogetherTheRunsCoverTheCorpus) {
  for (const fs::path& program : {kTranslator, kReplay, kTail}) {
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << program;
  }
  const std::uint64_t kills = setting("TARNWELL_CRASH_KILLS", 3);
  const std::uint64_t seed = setting("TARNWELL_CRASH_SEED", 1);
  const auto frames = static_cast<std::int64_t>(setting("TARNWELL_CRASH_FRAMES", 6000));
  constexpr int kRate = 2000;
  TempDir dir;
  write_identity_frames(dir / "corpus.frames", frames, "did:plc:k");
  const fs::path cursor = dir / "cursor";
  const fs::path socket = dir / "events.sock";
  const fs::path config = dir / "tarnwell.toml";
  const int port = free_port();
  std::ofstream(config) << "[logging]\nlevel = \"info\"\nformat = \"json\"\n"
                        << "[translator]\nupstream_url = \"ws://127.0.0.1:" << port
                        << "/xrpc/com.atproto.sync.subscribeRepos\"\n"
                        << "cursor_path = \"" << cursor.string() << "\"\n"
                        << "cursor_flush_secs = 1\n"
                        << "reconnect_min_delay_ms = 5\nreconnect_max_delay_ms = 20\n"
                        << "ipc_socket_path = \"" << socket.string() << "\"\n"
                        << "broadcast_buffer = 100000\n"
                        << "[translator.metrics]\nbind = \"127.0.0.1:0\"\n";
  ::unsetenv("TARNWELL_LOG");

  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(500, 2000);
  CursorWatch watch(cursor);
  std::set<std::int64_t> covered;
  std::int64_t highest_received = 0;
  std::uint64_t total_duplicates = 0;
  for (std::uint64_t run = 0; run <= kills; ++run) {
    const bool last = run == kills;
    const std::int64_t resume_from = cursor_in(cursor);
    const std::string name = std::to_string(run);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string received_lines;
    std::string translator_log;
    {
      auto translator = std::make_unique<ChildProcess>(
          std::vector<std::string>{kTranslator.string(), "--config", config.string()}, dir.path(),
          "translator-" + name);
      ASSERT_TRUE(translator->wait_for_output("IPC socket listening", deadline))
          << translator->out();
      // The relay starts only once the subscriber listens: the translator retries until then.
      ChildProcess tail({kTail.string(), socket.string()}, dir.path(), "tail-" + name);
      ASSERT_TRUE(translator->wait_for_output("IPC subscriber connected", deadline))
          << translator->out();
      ChildProcess replay({kReplay.string(), (dir / "corpus.frames").string(), "--bind",
                           "127.0.0.1:" + std::to_string(port), "--rate", std::to_string(kRate)},
                          dir.path(), "replay-" + name);
      if (last) {
        ASSERT_TRUE(poll_until(deadline, [&] {
          const auto seqs = received_seqs(tail.out());
          return !seqs.empty() && seqs.back() == frames;
        })) << translator->out();
      } else {
        // The seeded random moment of the kill is the point of this wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
      }
      translator.reset();  // SIGKILL
      // The subscriber sees the socket close and prints what it has.
      EXPECT_NE(tail.wait_exit(deadline), ChildProcess::kRunning);
      received_lines = tail.out();
      translator_log = read_file(dir / ("translator-" + name + ".out"));
    }

    // The first connection of the run asked for what the file held at the restart.
    const std::string starting =
        resume_from == 0 ? R"("starting_cursor":"None")"
                         : R"("starting_cursor":"Some()" + std::to_string(resume_from) + ")\"";
    EXPECT_NE(translator_log.find(starting), std::string::npos)
        << "run " << run << " resumed from " << resume_from << ":\n"
        << translator_log.substr(0, 2000);
    const std::vector<std::int64_t> seqs = received_seqs(received_lines);
    if (!seqs.empty()) {
      EXPECT_EQ(seqs.front(), resume_from + 1) << "run " << run;
    }
    for (std::size_t i = 1; i < seqs.size(); ++i)
      ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "run " << run << ": a gap inside one run";
    // Frames taken in after the last flush before the kill come again, and nothing else does.
    const std::uint64_t duplicates =
        highest_received > resume_from ? static_cast<std::uint64_t>(highest_received - resume_from)
                                       : 0;
    total_duplicates += duplicates;
    std::cout << "restart " << run << ": resumed after " << resume_from << ", received "
              << seqs.size() << " events"
              << (seqs.empty() ? std::string()
                               : " (" + std::to_string(seqs.front()) + ".." +
                                     std::to_string(seqs.back()) + ")")
              << ", duplicates " << duplicates << std::endl;
    covered.insert(seqs.begin(), seqs.end());
    if (!seqs.empty()) highest_received = std::max(highest_received, seqs.back());
  }

  EXPECT_EQ(watch.fault(), "");
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(frames));
  if (!covered.empty()) {
    EXPECT_EQ(*covered.begin(), 1);
    EXPECT_EQ(*covered.rbegin(), frames);
  }
  std::cout << "summary: " << kills << " kills (seed " << seed << "), " << frames
            << " frames, all covered: "
            << (covered.size() == static_cast<std::size_t>(frames) ? "yes" : "NO")
            << ", duplicates " << total_duplicates << ", cursor file reads " << watch.reads()
            << (watch.fault().empty() ? ", all whole and monotonic" : ", FAULT: " + watch.fault())
            << std::endl;
}

}  // namespace
}  // namespace tarnwell::testing
