// The whole path with the real programs: tarnwell-replay serves a tarnwell-synth corpus, the
// translator follows it, and tarnwell-tail must print exactly what tarnwell-decode prints for
// the same corpus, line for line (time_us aside: the translator stamps the wall clock).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "event_lines.hpp"
#include "free_port.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 400;
constexpr int kSeed = 30;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(EndToEnd, SubscriberReceivesExactlyWhatTarnwellDecodePrints) {
  for (const fs::path& program : {kTranslator, kReplay, kDecode, kTail, kSynth}) {
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "not built: " << program;
  }
  TempDir dir;
  // The seed's first frames include a relay #error frame and an #info frame: the translator
  // reconnects at its cursor and the replay resumes just after it, so no event is lost or repeated.
  const fs::path corpus = dir.path() / "corpus.frames";
  ChildProcess synth({kSynth.string(), "--frames", std::to_string(kFrames), "--seed",
                      std::to_string(kSeed), "--out", corpus.string()},
                     dir.path(), "synth");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_EQ(synth.wait_exit(deadline), 0) << synth.err();
  ChildProcess decode({kDecode.string(), corpus.string(), "--time-us", "0"}, dir.path(), "decode");
  ASSERT_EQ(decode.wait_exit(deadline), 0) << decode.err();
  const std::vector<std::string> expected = lines_of(decode.out());
  ASSERT_GT(expected.size(), static_cast<std::size_t>(kFrames) / 2);

  // The translator starts first, with nothing at the relay's port yet: it retries every few
  // milliseconds while the subscriber connects, so no event can pass before someone listens.
  const int port = free_port();
  const fs::path socket = dir.path() / "events.sock";
  const fs::path config = dir.path() / "tarnwell.toml";
  std::ofstream(config) << "[logging]\nlevel = \"info\"\nformat = \"json\"\n"
                        << "[translator]\nupstream_url = \"ws://127.0.0.1:" << port
                        << "/xrpc/com.atproto.sync.subscribeRepos\"\n"
                        << "cursor_path = \"" << (dir.path() / "cursor").string() << "\"\n"
                        << "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 50\n"
                        << "ipc_socket_path = \"" << socket.string() << "\"\n"
                        << "broadcast_buffer = 100000\n"
                        << "[translator.metrics]\nbind = \"127.0.0.1:0\"\n";
  ::unsetenv("TARNWELL_LOG");
  const std::int64_t started_us = now_us();
  ChildProcess translator({kTranslator.string(), "--config", config.string()}, dir.path(),
                          "translator");
  ASSERT_TRUE(translator.wait_for_output("IPC socket listening", deadline)) << translator.out();
  ChildProcess tail({kTail.string(), socket.string(), "--count", std::to_string(expected.size())},
                    dir.path(), "tail");
  ASSERT_TRUE(translator.wait_for_output("IPC subscriber connected", deadline)) << translator.out();
  ChildProcess replay(
      {kReplay.string(), corpus.string(), "--bind", "127.0.0.1:" + std::to_string(port)},
      dir.path(), "replay");

  ASSERT_EQ(tail.wait_exit(deadline), 0) << tail.err() << translator.out();
  const std::int64_t ended_us = now_us();
  std::vector<std::string> received = lines_of(tail.out());
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    const std::int64_t time_us = take_time_us(received[i]);
    EXPECT_GE(time_us, started_us) << "event " << i;
    EXPECT_LE(time_us, ended_us) << "event " << i;
    ASSERT_EQ(received[i], expected[i]) << "event " << i;
  }
  EXPECT_EQ(translator.out().find("IPC subscriber lagged"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::testing
