// ~3000 realistic frames from the shared generator: every one decodes, the events keep their
// invariants, and the counts agree with the generator's own summary and with tarnwell-decode.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::decode {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 3000;
constexpr int kSeed = 7;

const fs::path kCorpusDir = fs::path(TARNWELL_BIN_DIR) / "test-corpus";
const fs::path kCorpus = kCorpusDir / "corpus-3000-7.frames";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
      output.append(chunk, got);
    pclose(pipe);
  }
  return output;
}

struct Counts {
  std::map<std::string, std::uint64_t> kinds;        // frame kind label
  std::map<std::string, std::uint64_t> operations;   // create, update, delete
  std::map<std::string, std::uint64_t> collections;  // ops by collection
  std::uint64_t events = 0;
};

class GeneratedCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path script =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts/gen-test-corpus";
    const std::string command = script.string() + " " + TARNWELL_SHARED_DIR + " " +
                                kCorpusDir.string() + " " + std::to_string(kFrames) + " " +
                                std::to_string(kSeed);
    const int status = std::system(command.c_str());
    if (status != 0) {
      if (WEXITSTATUS(status) == 77) {
        skip_reason_ = "node or npm is not available";
      } else {
        failure_ = "corpus generation failed: " + command;
      }
      return;
    }
    bytes_ = read_all(kCorpus);
    for (std::size_t pos = 0; pos + 4 <= bytes_.size();) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes_.data() + pos);
      const std::uint32_t length =
          p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      messages_.emplace_back(p + 4, length);
      pos += 4 + length;
    }
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static inline std::string skip_reason_;
  static inline std::string failure_;
  static inline std::string bytes_;
  static inline std::vector<Bytes> messages_;
};

TEST_F(GeneratedCorpus, EveryFrameDecodesWithConsistentEvents) {
  ASSERT_EQ(messages_.size(), static_cast<std::size_t>(kFrames));
  Counts counts;
  std::optional<std::int64_t> previous_seq;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const std::int64_t time_us = 1700000000000000 + static_cast<std::int64_t>(i);
    auto frame = decode_frame(messages_[i], time_us);
    ASSERT_TRUE(frame.ok()) << "frame " << i << ": " << frame.error().diagnostic();
    ASSERT_TRUE(frame->seq) << "frame " << i;
    if (previous_seq) {
      EXPECT_GT(*frame->seq, *previous_seq) << "frame " << i;
    }
    previous_seq = frame->seq;
    EXPECT_TRUE(frame->event_time_us) << "frame " << i;
    ++counts.kinds[std::string(label(frame->frame_kind))];
    counts.events += frame->events.size();
    for (const EventView& event : frame->events) {
      EXPECT_EQ(event.time_us, time_us);
      const int parts =
          event.commit.has_value() + event.identity.has_value() + event.account.has_value();
      ASSERT_EQ(parts, 1) << "frame " << i;
      if (!event.commit) continue;
      const CommitView& commit = *event.commit;
      ++counts.operations[std::string(to_string(commit.operation))];
      ++counts.collections[std::string(commit.collection)];
      const bool has_record = commit.operation != CommitOperation::Delete;
      EXPECT_EQ(commit.cid.has_value(), has_record) << "frame " << i;
      EXPECT_EQ(commit.record.has_value(), has_record) << "frame " << i;
      if (has_record) {
        EXPECT_EQ(commit.cid->rfind("bafyrei", 0), 0u) << *commit.cid;
        EXPECT_EQ(commit.record->front(), '{') << *commit.record;
      }
      EXPECT_FALSE(commit.collection.empty() || commit.rkey.empty());
      EXPECT_TRUE(ipc::encode_event(event).ok());
    }
  }

  // The generator's summary: "  commit 2910 (97.00%) ...", "ops: N (create a, update b,
  // delete c)" and "  app.bsky.feed.like  1833  53.60%" under "ops by collection:".
  const std::string summary = read_all(kCorpus.string() + ".txt");
  std::smatch match;
  for (const char* kind : {"commit", "identity", "account"}) {
    ASSERT_TRUE(
        std::regex_search(summary, match, std::regex(std::string("\n  ") + kind + " +(\\d+)")));
    EXPECT_EQ(counts.kinds[kind], std::stoull(match[1])) << kind;
  }
  ASSERT_TRUE(std::regex_search(
      summary, match, std::regex("ops: (\\d+) \\(create (\\d+), update (\\d+), delete (\\d+)\\)")));
  EXPECT_EQ(counts.operations["create"], std::stoull(match[2]));
  EXPECT_EQ(counts.operations["update"], std::stoull(match[3]));
  EXPECT_EQ(counts.operations["delete"], std::stoull(match[4]));
  const std::string by_collection = summary.substr(summary.find("ops by collection:"));
  const std::regex line("\n  (\\S+) +(\\d+) +[0-9.]+%");
  std::size_t listed = 0;
  for (auto it = std::sregex_iterator(by_collection.begin(), by_collection.end(), line);
       it != std::sregex_iterator(); ++it, ++listed) {
    EXPECT_EQ(counts.collections[(*it)[1]], std::stoull((*it)[2])) << (*it)[1];
  }
  EXPECT_EQ(listed, counts.collections.size());
}

// tarnwell-decode over the same file: its --stats agree, and its NDJSON lines are the payloads.
TEST_F(GeneratedCorpus, DecodeToolAgrees) {
  const fs::path tool = fs::path(TARNWELL_BIN_DIR) / "tools/tarnwell-decode/tarnwell-decode";
  if (!fs::exists(tool)) GTEST_SKIP() << "tarnwell-decode is not built";

  std::map<std::string, std::uint64_t> expected;
  std::uint64_t events = 0;
  std::vector<std::string> payloads;
  for (const Bytes& message : messages_) {
    auto frame = decode_frame(message, 42);
    ASSERT_TRUE(frame.ok());
    ++expected[std::string(label(frame->frame_kind))];
    events += frame->events.size();
    for (const EventView& event : frame->events)
      payloads.push_back(*ipc::encode_event(event));
  }

  const std::string stats = run(tool.string() + " --stats " + kCorpus.string());
  std::smatch match;
  for (const auto& [kind, count] : expected) {
    ASSERT_TRUE(std::regex_search(stats, match, std::regex("\n  " + kind + " (\\d+)\n"))) << stats;
    EXPECT_EQ(std::stoull(match[1]), count) << kind;
  }
  ASSERT_TRUE(std::regex_search(stats, match, std::regex("\nevents (\\d+)\n")));
  EXPECT_EQ(std::stoull(match[1]), events);
  ASSERT_TRUE(std::regex_search(stats, match, std::regex("\nerrors (\\d+)\n")));
  EXPECT_EQ(match[1], "0");

  // The same frames on standard input give one line per event.
  const std::string lines = run(tool.string() + " --time-us 42 < " + kCorpus.string());
  std::string expected_lines;
  for (const std::string& payload : payloads)
    expected_lines += payload + "\n";
  EXPECT_EQ(lines.size(), expected_lines.size());
  EXPECT_TRUE(lines == expected_lines);
}

}  // namespace
}  // namespace tarnwell::decode
