// A few thousand frames of the synthetic firehose: every one decodes (relay #error frames aside,
// which the generator puts in on purpose), its blocks hash to their CIDs, the counts agree with
// the generator's own summary and with tarnwell-decode, a seed always gives the same bytes, and
// the mix of kinds, sizes and record contents is the live network's.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cid_car.hpp"
#include "firehose.hpp"
#include "tally.hpp"
#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::decode {
namespace {

namespace fs = std::filesystem;
using synth::Firehose;

// Builds one corpus from a fixed seed and checks it from several sides: decoded in process, its
// CAR blocks rehashed, regenerated by a second generator, and compared with what the two command
// line tools write. The fixture fills the messages, their kinds and the tally once for the whole
// suite and by the same index, so entry i of either vector describes frame i. The tests only read
// that shared state, so they can run alone or in another order. Counts are matched by name,
// through maps parsed from the printed text.
constexpr int kFrames = 3000;
// Also passed to the generator tool as --seed, so the tool and the fixture must produce the same
// corpus.
constexpr int kSeed = 7;

const fs::path kBin = TARNWELL_BIN_DIR;
const fs::path kSynthTool = kBin / "tools/tarnwell-synth/tarnwell-synth";
const fs::path kDecodeTool = kBin / "tools/tarnwell-decode/tarnwell-decode";

// A file that cannot be opened gives an empty string, which the caller then sees as a mismatch.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Goes through the shell, so redirections can be part of the command. Only stdout is returned and
// the exit status is dropped: a command that fails is noticed by its short or empty output.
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

// Refers to the string's own storage without copying it, so the string must outlive the result.
Bytes as_bytes(const std::string& message) {
  return {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()};
}

// "name count" pairs of a summary line or of --stats output.
std::map<std::string, std::uint64_t> figures(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  // Takes two words at a time, whatever whitespace parts them: "frames 5\n  commit 1" gives
  // frames=5 and commit=1. A name seen twice keeps its last count, and a second word that does not
  // start as a number makes stoull throw.
  for (std::string name, count; in >> name >> count;)
    out[name] = std::stoull(count);
  return out;
}

class SynthCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    firehose_ = new Firehose(kSeed);
    for (int i = 0; i < kFrames; ++i) {
      // pick(i) gives the template and frame(i) the bytes for the same index, so tally, kind and
      // message stay in step.
      const synth::FrameTemplate& frame = firehose_->pick(i);
      tally_.add(frame);
      kinds_.push_back(frame.kind);
      messages_.push_back(firehose_->frame(i));
    }
  }
  static void TearDownTestSuite() { delete firehose_; }

  // Valid only between SetUpTestSuite and TearDownTestSuite; a pointer because it is built there,
  // with its seed, and not at program start.
  static inline Firehose* firehose_ = nullptr;
  static inline synth::Tally tally_;
  static inline std::vector<synth::FrameKind> kinds_;
  static inline std::vector<std::string> messages_;
};

// Recounts the corpus from the decoder's results under the names the generator's summary uses,
// then compares the two name by name.
TEST_F(SynthCorpus, EveryFrameDecodesAndAgreesWithTheSummary) {
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::int64_t> previous_seq;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const std::int64_t time_us = 1700000000000000 + static_cast<std::int64_t>(i);
    auto frame = decode_frame(as_bytes(messages_[i]), time_us);
    // An error frame has to fail, and with this kind; there is no decoded frame to look at
    // afterwards, hence the continue.
    if (kinds_[i] == synth::FrameKind::Error) {
      ASSERT_FALSE(frame.ok()) << "frame " << i;
      EXPECT_EQ(frame.error().kind, DecodeError::Kind::UpstreamError);
      ++counts["error"];
      continue;
    }
    ASSERT_TRUE(frame.ok()) << "frame " << i << ": " << frame.error().diagnostic();
    ++counts[std::string(label(frame->frame_kind))];
    counts["events"] += frame->events.size();
    // Info frames carry no seq, so they are counted above but left out of the seq checks.
    if (frame->frame_kind == FrameKind::Info) continue;
    ASSERT_TRUE(frame->seq && frame->event_time_us) << "frame " << i;
    // Strictly increasing, but gaps are fine: error and info frames are passed over without
    // touching previous_seq.
    if (previous_seq) {
      EXPECT_GT(*frame->seq, *previous_seq) << "frame " << i;
    }
    previous_seq = frame->seq;
    for (const EventView& event : frame->events) {
      // Each has_value() adds 0 or 1, so the sum is 1 exactly when one of the three parts is set;
      // none gives 0, commit plus identity gives 2.
      const int parts =
          event.commit.has_value() + event.identity.has_value() + event.account.has_value();
      ASSERT_EQ(parts, 1) << "frame " << i;
      EXPECT_TRUE(ipc::encode_event(event).ok()) << "frame " << i;
      if (!event.commit) continue;
      const CommitView& commit = *event.commit;
      ++counts[std::string(to_string(commit.operation))];
      // A delete has neither CID nor record; a create or update must have both.
      const bool has_record = commit.operation != CommitOperation::Delete;
      EXPECT_EQ(commit.cid.has_value(), has_record) << "frame " << i;
      EXPECT_EQ(commit.record.has_value(), has_record) << "frame " << i;
      EXPECT_FALSE(commit.collection.empty() || commit.rkey.empty()) << "frame " << i;
    }
  }
  const auto summary = figures(tally_.line());
  for (const auto& [name, count] : summary) {
    if (name == "frames" || name == "bytes") continue;
    // operator[] yields 0 for a name that was never counted, so a summary entry of 0 passes and
    // any other value fails.
    EXPECT_EQ(counts[name], count) << name;
  }
  EXPECT_EQ(summary.at("frames"), messages_.size());
}

// Every block of every commit's CAR is stored under the SHA-256 CID of its own bytes.
TEST_F(SynthCorpus, CarBlocksHashToTheirCids) {
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < 300; ++i) {
    if (kinds_[i] != synth::FrameKind::Commit) continue;
    const Bytes message = as_bytes(messages_[i]);
    auto header = cbor::read_item(message);
    ASSERT_TRUE(header.ok());
    // The message is two CBOR items back to back, so the header's encoded length is where the body
    // starts.
    const std::size_t offset = header->raw().size();
    auto body = cbor::read_item(message.subspan(offset), offset);
    ASSERT_TRUE(body.ok());
    std::string scratch;
    auto car_bytes = body->map().find("blocks");
    ASSERT_TRUE(car_bytes && car_bytes->is(cbor::Type::Bytes));
    auto map = read_car_blocks(car_bytes->bytes(scratch));
    ASSERT_TRUE(map.ok()) << map.error();
    for (const BlockMap::Block& block : *map) {
      const std::string data(reinterpret_cast<const char*>(block.data.data()), block.data.size());
      // In this binary CIDv1 four bytes come before the digest: version, codec, hash code and
      // digest length. Dropping them leaves the 32 bytes of the SHA-256 hash.
      const std::string expected = synth::block_cid(data).substr(4);
      EXPECT_EQ(block.cid.codec, 0x71u);
      EXPECT_EQ(block.cid.hash_code, 0x12u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.cid.digest.data()),
                            block.cid.digest_size),
                expected)
          << "frame " << i << " block " << format_cid(block.cid);
      ++blocks;
    }
  }
  // Keeps the test from passing because the loops found few or no blocks.
  EXPECT_GT(blocks, 1000u);
}

TEST_F(SynthCorpus, SameSeedSameBytesAndAnyFrameOnItsOwn) {
  const Firehose again(kSeed);
  const Firehose other(kSeed + 1);
  int differing = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(again.frame(i), messages_[i]) << "frame " << i;
    // The comparison adds 1 for a frame that differs. At least 191 of the 200 must, which leaves
    // room for a few that coincide under both seeds.
    differing += other.frame(i) != messages_[i];
  }
  EXPECT_GT(differing, 190);
  // A frame far out is the same whether or not the ones before it were made: what lets a
  // client resume at a cursor.
  const std::uint64_t far = 123'456'789;
  // The new generator makes this frame first, while the shared one has already made the corpus;
  // state carried from frame to frame would make them differ.
  EXPECT_EQ(Firehose(kSeed).frame(far), firehose_->frame(far));
}

// A client resuming at a cursor starts at the next frame that has a seq: after an #info or a
// relay #error frame it must not get that frame again, or it would reconnect forever.
TEST_F(SynthCorpus, ResumingPassesOverFramesWithoutSeq) {
  EXPECT_EQ(firehose_->first_index_after(0), 0u);
  // The cursor names the last frame received, so the answer lies strictly after it: index 10 leads
  // to 11.
  EXPECT_EQ(firehose_->first_index_after(Firehose::seq_of(10)), 11u);
  int checked = 0;
  // Starts at 1 because the cursor is taken from the frame before.
  for (std::size_t i = 1; i + 1 < kinds_.size(); ++i) {
    if (kinds_[i] != synth::FrameKind::Error && kinds_[i] != synth::FrameKind::Info) continue;
    std::uint64_t next = i + 1;
    // Finds the expected index by stepping one at a time. If frames 40 and 41 had no seq, a client
    // that stopped at 39 would have to resume at 42. The search may run past the corpus, as pick()
    // is not bound to its length.
    while (firehose_->pick(next).seq_at == synth::FrameTemplate::kAbsent)
      ++next;
    EXPECT_EQ(firehose_->first_index_after(Firehose::seq_of(i - 1)), next) << "frame " << i;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST_F(SynthCorpus, MixLooksLikeTheLiveNetwork) {
  // Far more frames than the corpus, since the rare kinds are expected in less than one of a
  // thousand. The seed is fixed, so the shares do not vary from run to run.
  synth::Tally large;
  for (std::uint64_t i = 0; i < 100'000; ++i)
    large.add(firehose_->pick(i));
  // The cast comes before the division, which would otherwise drop the fraction if both counts are
  // integers.
  auto share = [&](synth::FrameKind kind) {
    return static_cast<double>(large.by_kind[static_cast<int>(kind)]) / large.frames;
  };
  EXPECT_NEAR(share(synth::FrameKind::Commit), 0.97, 0.005);
  EXPECT_NEAR(share(synth::FrameKind::Identity), 0.02, 0.003);
  EXPECT_NEAR(share(synth::FrameKind::Account), 0.01, 0.002);
  // Each rare kind has to turn up at least once but fewer than 100 times in the 100,000 frames.
  for (synth::FrameKind rare : {synth::FrameKind::CommitTooBig, synth::FrameKind::Sync,
                                synth::FrameKind::Info, synth::FrameKind::Error}) {
    EXPECT_GT(large.by_kind[static_cast<int>(rare)], 0u) << synth::label(rare);
    EXPECT_LT(share(rare), 0.001) << synth::label(rare);
  }
  const double mean_size = static_cast<double>(large.bytes) / large.frames;
  EXPECT_GT(mean_size, 2000);
  EXPECT_LT(mean_size, 3000);
  // Above 1 because a commit can carry several operations: 120,000 events would give 1.2.
  const double events_per_frame = static_cast<double>(large.events) / large.frames;
  EXPECT_GT(events_per_frame, 1.1);
  EXPECT_LT(events_per_frame, 1.35);
  EXPECT_GT(large.updates, 0u);
  EXPECT_GT(large.deletes, large.updates);

  // What the records of the small corpus hold, as the decoder turns them into JSON.
  std::set<std::string> collections;
  std::string records;
  std::size_t accounts_with_status = 0;
  std::size_t accounts_without = 0;
  for (const std::string& message : messages_) {
    auto frame = decode_frame(as_bytes(message), 0);
    if (!frame) continue;
    for (const EventView& event : frame->events) {
      // The conditional picks which of the two counters is incremented, by whether the account
      // event has a status.
      if (event.account) ++(event.account->status ? accounts_with_status : accounts_without);
      if (!event.commit) continue;
      collections.insert(std::string(event.commit->collection));
      // Records are joined without separators, which is enough for the substring searches below.
      if (event.commit->record) records += *event.commit->record;
    }
  }
  EXPECT_GT(accounts_with_status, 0u);
  EXPECT_GT(accounts_without, 0u);
  for (const char* collection :
       {"app.bsky.feed.like", "app.bsky.feed.post", "app.bsky.feed.repost", "app.bsky.graph.follow",
        "app.bsky.graph.block", "app.bsky.actor.profile", "org.example.synth.sample"}) {
    EXPECT_EQ(collections.count(collection), 1u) << collection;
  }
  // Covers the awkward values too: the largest unsigned 64-bit integer, the lowest CBOR integer
  // (-2^64) as a quoted string, and non-ASCII text left as raw UTF-8, where the last fragment is
  // the start of a four-byte character.
  for (const char* fragment :
       {"\"facets\":", "\"embed\":", "\"reply\":", "\"langs\":", "\"$bytes\":", "\"$link\":",
        "\"mimeType\":", "18446744073709551615", "\"-18446744073709551616\"",
        "\"nested\":[[1,[-2]]", "\u00fcn\u00efc\u00f6d\u00e9", "\xf0\x9f"}) {
    EXPECT_NE(records.find(fragment), std::string::npos) << fragment;
  }
}

// The tool writes the same bytes as the library, and tarnwell-decode --stats over its file
// agrees with its summary line; the NDJSON lines are the events' IPC payloads.
TEST_F(SynthCorpus, ToolsAgreeWithTheGenerator) {
  ASSERT_EQ(::access(kSynthTool.c_str(), X_OK), 0) << kSynthTool;
  ASSERT_EQ(::access(kDecodeTool.c_str(), X_OK), 0) << kDecodeTool;
  // The process id keeps test processes running at the same time out of each other's directory. It
  // is created after the ASSERTs, so a missing tool leaves nothing behind.
  const fs::path dir =
      fs::temp_directory_path() / ("tarnwell-corpus-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path corpus = dir / "corpus.frames";
  const std::string summary = run(kSynthTool.string() + " --frames " + std::to_string(kFrames) +
                                  " --seed " + std::to_string(kSeed) + " --out " + corpus.string());
  EXPECT_EQ(summary, tally_.line() + "\n");
  std::string expected_file;
  std::string expected_lines;
  for (const std::string& message : messages_) {
    // Each message is preceded by its length in four bytes, lowest first: 300 becomes 2c 01 00 00.
    const auto n = static_cast<std::uint32_t>(message.size());
    expected_file += {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 24)};
    expected_file += message;
    // The same receive time as --time-us below, or the expected lines would not match the tool's.
    auto frame = decode_frame(as_bytes(message), 42);
    if (!frame) continue;
    for (const EventView& event : frame->events)
      expected_lines += *ipc::encode_event(event) + "\n";
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print both files.
  EXPECT_TRUE(read_all(corpus) == expected_file);

  auto generated = figures(summary);
  auto stats = figures(run(kDecodeTool.string() + " --stats " + corpus.string() + " 2>/dev/null"));
  for (const char* name : {"frames", "bytes", "commit", "commit_too_big", "identity", "account",
                           "sync", "info", "events", "create", "update", "delete"}) {
    EXPECT_EQ(stats[name], generated[name]) << name;
  }
  // Both the total and the upstream_error class must equal the generator's count, so no frame may
  // fail for another reason.
  EXPECT_EQ(stats["errors"], generated["error"]);
  EXPECT_EQ(stats["upstream_error"], generated["error"]);

  // Feeds the file through stdin, where the --stats run above names it as an argument.
  const std::string lines =
      run(kDecodeTool.string() + " --time-us 42 < " + corpus.string() + " 2>/dev/null");
  EXPECT_EQ(lines.size(), expected_lines.size());
  EXPECT_TRUE(lines == expected_lines);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::decode
