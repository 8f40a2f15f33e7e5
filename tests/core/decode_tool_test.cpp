// tarnwell-decode end to end: events on stdout, one line per failed frame on stderr, stats.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cbor_builder.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

// Writes five hand-made messages to a length-prefixed file, runs the decoder binary on it through
// the shell, and compares exit status, stdout and stderr with what each mode should print. A test
// first calls write_frames() and then run(), both working in a directory that SetUp makes for that
// test and TearDown removes. The expected texts depend on the order and content of kMessages, so a
// change there means changing them as well.
const fs::path kTool = fs::path(TARNWELL_BIN_DIR) / "tools/tarnwell-decode/tarnwell-decode";

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// An unopened file reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class DecodeTool : public ::testing::Test {
 protected:
  // If the tool is missing, the ASSERT leaves before dir_ is set. GoogleTest still calls TearDown,
  // which is why that checks for an empty path.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << "tarnwell-decode is not built";
    // Process id and test name together keep parallel runs and separate tests apart.
    dir_ = fs::temp_directory_path() /
           ("tarnwell-decode-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Puts a four-byte length before each message and leaves the last `cut` bytes out of the file;
  // `cut` must not exceed the total, as the subtraction is unsigned. A second call in the same
  // test overwrites the file.
  fs::path write_frames(const std::vector<Cbor>& messages, std::size_t cut = 0) {
    Cbor bytes;
    for (const Cbor& message : messages) {
      // Lowest byte first: a five-byte message gets the prefix 05 00 00 00.
      for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(message.size() >> shift));
      }
      bytes.insert(bytes.end(), message.begin(), message.end());
    }
    const fs::path path = dir_ / "input.frames";
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete before the tool opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size() - cut));
    return path;
  }

  // The arguments reach the shell as they are, so they may hold a redirection such as "< file".
  // Each run overwrites the out and err files, but the result holds their contents as strings and
  // stays usable after the next run.
  ToolRun run(const std::string& arguments) {
    const std::string command = kTool.string() + " " + arguments + " >" + (dir_ / "out").string() +
                                " 2>" + (dir_ / "err").string();
    // system() returns a wait status, from which WEXITSTATUS takes the exit code.
    const int status = std::system(command.c_str());
    return {WEXITSTATUS(status), read_all(dir_ / "out"), read_all(dir_ / "err")};
  }

  fs::path dir_;
};

Cbor message(std::string_view t, const Cbor& body) {
  return cat({map({{"t", text(t)}, {"op", uint(1)}}), body});
}

// Positions matter, since the tool reports frames by index from 0: 1 and 3 fail, 2 decodes without
// events, 0 gives two events and 4 gives one. The create finds its record because its cid and the
// block's are both cid_v1(0xaa).
const std::vector<Cbor> kMessages = {
    message("#commit",
            map({{"seq", uint(1)},
                 {"repo", text("did:plc:r")},
                 {"rev", text("3kq2v")},
                 {"blocks", bytes(car({{cid_v1(0xaa), map({{"a", uint(1)}})}}))},
                 {"ops", array({map({{"action", text("create")},
                                     {"path", text("c.x/1")},
                                     {"cid", tag(42, bytes(cid_v1(0xaa)))}}),
                                map({{"action", text("delete")}, {"path", text("c.y/2")}})})}})),
    map({{"op", uint(1)}}),  // no body
    message("#sync", map({{"seq", uint(2)}})),
    cat({map({{"op", integer(-1)}}), map({{"error", text("ConsumerTooSlow")}})}),
    message("#identity", map({{"did", text("did:plc:i")}, {"seq", uint(3)}})),
};

// Failed frames do not stop the run or change the exit status: the identity event after both of
// them is still printed.
TEST_F(DecodeTool, PrintsEventsAndOneLinePerFailedFrame) {
  const fs::path input = write_frames(kMessages);
  const ToolRun result = run("--time-us 77 " + input.string());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      "{\"did\":\"did:plc:r\",\"time_us\":77,\"kind\":\"commit\",\"commit\":{\"rev\":\"3kq2v\","
      "\"operation\":\"create\",\"collection\":\"c.x\",\"rkey\":\"1\",\"cid\":"
      "\"bafyreifkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvi\",\"record\":{\"a\":1}}}\n"
      "{\"did\":\"did:plc:r\",\"time_us\":77,\"kind\":\"commit\",\"commit\":{\"rev\":\"3kq2v\","
      "\"operation\":\"delete\",\"collection\":\"c.y\",\"rkey\":\"2\"}}\n"
      "{\"did\":\"did:plc:i\",\"time_us\":77,\"kind\":\"identity\",\"identity\":{\"seq\":3,"
      "\"did\":\"did:plc:i\",\"time\":\"\"}}\n");
  // The message without a body is only its five-byte header, so reading the body fails at offset
  // 5.
  EXPECT_EQ(
      result.err,
      "frame 1: body_cbor: BodyCbor(\"unexpected end of input at offset 5\")\n"
      "frame 3: upstream_error: UpstreamError { error: \"ConsumerTooSlow\", message: \"\" }\n");

  // Standard input gives the same.
  const ToolRun piped = run("--time-us 77 < " + input.string());
  EXPECT_EQ(piped.out, result.out);
  EXPECT_EQ(piped.err, result.err);
}

TEST_F(DecodeTool, StatsCountFramesErrorsAndOps) {
  const ToolRun result = run("--stats " + write_frames(kMessages).string());
  EXPECT_EQ(result.status, 0);
  // The three decoded frames and two errors make up the five frames. Events are the create, the
  // delete and the identity; ops leave the identity out. The byte count is of the messages alone,
  // without their length prefixes.
  EXPECT_EQ(result.out,
            "frames 5\n  commit 1\n  commit_too_big 0\n  identity 1\n  account 0\n  sync 1\n"
            "  info 0\n  unknown 0\nbytes " +
                std::to_string(kMessages[0].size() + kMessages[1].size() + kMessages[2].size() +
                               kMessages[3].size() + kMessages[4].size()) +
                "\nerrors 2\n  header_cbor 0\n  body_cbor 1\n  bad_frame 0\n  car_block 0\n"
                "  missing_record 0\n  record_cbor 0\n  upstream_error 1\nevents 3\nops 2\n"
                "  create 1\n  update 0\n  delete 1\ncollections 2\n  c.x 1\n  c.y 1\n");
}

// Cutting three bytes leaves frame 4 shorter than its prefix says. The two commit events before it
// are still printed, but the exit status is 1.
TEST_F(DecodeTool, TruncatedInputFailsAfterTheWholeFrames) {
  const ToolRun result = run("--time-us 1 " + write_frames(kMessages, 3).string());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2);
  // Searched for, not compared whole, because stderr also has the lines for frames 1 and 3.
  EXPECT_NE(result.err.find("tarnwell-decode: input ends inside frame 4"), std::string::npos)
      << result.err;
}

TEST_F(DecodeTool, BenchPrintsOneThroughputLine) {
  const ToolRun result = run("--bench --bench-seconds 0.01 " + write_frames(kMessages).string());
  EXPECT_EQ(result.status, 0);
  // The figures change from run to run, so only the shape is checked. regex_match has to cover the
  // whole output, so a second line would fail.
  EXPECT_TRUE(std::regex_match(result.out, std::regex("\\d+ frames/s, \\d+ events/s, \\d+ MB/s\n")))
      << result.out;
}

}  // namespace
}  // namespace tarnwell::testing
