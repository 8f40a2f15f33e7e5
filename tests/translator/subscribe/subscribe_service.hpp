/*
 * Runs the translator as a child process between a replayed corpus and its subscribers, so that a
 * test can compare what WebSocket clients receive with what socket subscribers and the decoder
 * print. A test calls make_corpus first, then start_relay, then start_translator, since each step
 * uses the file or the port that the one before it set up. Subscribers come from socket_tail and
 * python_client, and metrics() reads the counters over HTTP. Ports, the temporary directory and
 * the run counters belong to the fixture, so a translator started again finds the same cursor,
 * journal and addresses.
 */
#pragma once
// The translator with a [translator.subscribe] table (and a journal when a test wants one),
// following tarnwell-replay over a synthetic corpus, with the socket subscribers' view of the same
// events to compare WebSocket clients against.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "event_lines.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"
#include "text_lines.hpp"

namespace tarnwell::testing {

inline const std::filesystem::path kPython = "/usr/bin/python3";
inline const std::filesystem::path kWsClient = TARNWELL_WS_CLIENT;

struct SubscribeSetup {
  bool journal = true;
  std::string subscribe_extra;  // more keys of [translator.subscribe]
  int sync_interval_ms = 50;
};

inline std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value of one series in an exposition; 0 when absent.
inline std::uint64_t metric_of(const std::string& exposition, const std::string& series) {
  // The newline before and the space after make the whole series name match at the start of a
  // line, so a name that is only a prefix of another is not taken for it. The + 2 skips those two
  // characters: for "\nx 5" and series "x", at is 0 and the number starts at 3. A series on the
  // very first line has no newline before it and reads as 0.
  const std::size_t at = exposition.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stoull(exposition.substr(at + series.size() + 2));
}

// Cuts the text between the quotes of the first "collection" key without parsing the JSON; 14 is
// the length of the searched text, quotes and colon included. A line without the key gives an
// empty string.
inline std::string collection_of(const std::string& line) {
  const std::size_t at = line.find("\"collection\":\"");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 14;
  return line.substr(start, line.find('"', start) - start);
}

class SubscribeService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& program : {kTranslator, kReplay, kDecode, kTail, kSynth}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "not built: " << program;
    }
    ASSERT_EQ(::access(kPython.c_str(), X_OK), 0);
  }

  // `frames` frames of the synthetic firehose without relay errors; expected_ holds what
  // tarnwell-decode prints for them (time_us 0).
  void make_corpus(int frames, int seed = 7) {
    ChildProcess synth({kSynth.string(), "--frames", std::to_string(frames), "--seed",
                        std::to_string(seed), "--without-relay-errors", "--out", corpus().string()},
                       dir_.path(), "synth");
    ASSERT_EQ(synth.wait_exit(Clock::now() + std::chrono::seconds(90)), 0) << synth.err();
    ChildProcess decode({kDecode.string(), corpus().string(), "--time-us", "0"}, dir_.path(),
                        "decode");
    ASSERT_EQ(decode.wait_exit(Clock::now() + std::chrono::seconds(90)), 0) << decode.err();
    // Clients are compared with these lines, decoded with a fixed time of 0, so the time in a
    // received line has to be set aside before comparing.
    expected_ = lines_of(decode.out());
  }
  std::filesystem::path corpus() const { return dir_ / "corpus.frames"; }

  void start_relay(int rate = 0) {
    std::vector<std::string> args{kReplay.string(), corpus().string(), "--bind",
                                  "127.0.0.1:" + std::to_string(relay_port_)};
    // Rate 0 leaves the flag out altogether, so the replay program runs with its own default.
    if (rate != 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    relay_ = std::make_unique<ChildProcess>(args, dir_.path(), "replay");
    ASSERT_TRUE(relay_->wait_for_output("listening on", Clock::now() + kDeadline));
  }

  // Starts the translator and waits until the endpoint listens.
  void start_translator(const SubscribeSetup& setup = {}) {
    std::ofstream config(dir_ / "tarnwell.toml");
    config << "[logging]\nlevel = \"debug\"\n[translator]\nupstream_url = \"ws://127.0.0.1:"
           << relay_port_ << "/xrpc/com.atproto.sync.subscribeRepos\"\ncursor_path = \""
           << (dir_ / "cursor").string()
           << "\"\nreconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 100\n"
              "ipc_socket_path = \""
           << socket_path().string()
           << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port_
           << "\"\n[translator.subscribe]\nbind = \"127.0.0.1:" << ws_port_ << "\"\n"
           << setup.subscribe_extra << "\n";
    // Without this table no journal path is configured and sync_interval_ms has no effect.
    if (setup.journal) {
      config << "[translator.journal]\npath = \"" << (dir_ / "journal").string()
             << "\"\nsync_interval_ms = " << setup.sync_interval_ms << "\n";
    }
    config.close();
    // The new child is created before the assignment releases the old one. A test that restarts
    // the translator must therefore have ended the earlier run first, or both would want the same
    // ports, cursor and journal. The run number keeps the names of the runs apart.
    translator_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{kTranslator.string(), "--config",
                                                                (dir_ / "tarnwell.toml").string()},
                                       dir_.path(), "translator-" + std::to_string(++runs_),
                                       std::function<void()>{}, EnvOverrides{{"NO_COLOR", "1"}});
    ASSERT_TRUE(
        translator_->wait_for_output("subscribe endpoint listening", Clock::now() + kDeadline))
        << translator_->out();
    // The log line speaks only for the WebSocket endpoint. The IPC socket is waited for
    // separately, so that a socket_tail started right after this has a path to connect to.
    ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                           [&] { return std::filesystem::exists(socket_path()); }));
  }
  std::filesystem::path socket_path() const { return dir_ / "events.sock"; }

  // A socket subscriber taking `count` events.
  std::unique_ptr<ChildProcess> socket_tail(std::size_t count) {
    // The counter is shared with python_client, so each client of a test gets a number of its own
    // whichever kind it is.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kTail.string(), socket_path().string(), "--count",
                                 std::to_string(count)},
        dir_.path(), "tail-" + std::to_string(++clients_));
  }

  std::string url(const std::string& query = "") const {
    return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/subscribe" +
           (query.empty() ? "" : "?" + query);
  }

  // The Python client (python3-websockets) with its arguments after the URL.
  std::unique_ptr<ChildProcess> python_client(const std::string& query,
                                              std::vector<std::string> args = {}) {
    std::vector<std::string> argv{kPython.string(), kWsClient.string(), url(query)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, dir_.path(), "py-" + std::to_string(++clients_));
  }

  std::string metrics() const {
    return http_request(static_cast<std::uint16_t>(metrics_port_), "GET", "/metrics").body;
  }
  // Each call scrapes anew, so two values read this way may come from different moments. Use
  // metric_of on one metrics() result when they must agree.
  std::uint64_t metric(const std::string& series) const { return metric_of(metrics(), series); }

  // The socket subscriber's lines from the first event at or after `since` on.
  static std::vector<std::string> from_time(const std::vector<std::string>& lines,
                                            std::int64_t since) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      // The time is taken from a copy so that the line pushed below keeps its full text. Each line
      // is tested on its own, so the result is an unbroken tail of the input only when the times
      // do not go backwards.
      std::string copy = line;
      if (take_time_us(copy) >= since) out.push_back(line);
    }
    return out;
  }

  // Declared before the processes and so destroyed after them: the children go first, while their
  // files and logs still have a directory.
  TempDir dir_;
  // The ports are picked once for each test, not for each start, so clients can reconnect to the
  // same address after a restart.
  int relay_port_ = free_port();
  int metrics_port_ = free_port();
  int ws_port_ = free_port();
  int runs_ = 0;
  int clients_ = 0;
  std::vector<std::string> expected_;
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<ChildProcess> translator_;
};

}  // namespace tarnwell::testing
