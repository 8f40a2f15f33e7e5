#pragma once
// The translator with a [translator.nats] table against real nats-server processes:
// tarnwell-replay serves a tarnwell-synth corpus, and the stream must end up holding exactly what
// tarnwell-decode prints for it, each event once.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "event_lines.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "live_service.hpp"
#include "nats/nats_subjects.hpp"
#include "nats_server.hpp"
#include "stream_contents.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {

inline constexpr int kFrames = 400;
// Its first frames hold a relay #error frame and an #info frame: a reconnect at the cursor.
inline constexpr int kSeed = 30;

// The "did" of an event line, which is the line's first key.
inline std::string did_of(const std::string& line) {
  const std::size_t start = line.find("\"did\":\"") + 7;
  return line.substr(start, line.find('"', start) - start);
}

inline std::string subject_of(const std::string& line) {
  if (line.find("\"kind\":\"identity\"") != std::string::npos) return "tarnwell.identity";
  if (line.find("\"kind\":\"account\"") != std::string::npos) return "tarnwell.account";
  const std::size_t start = line.find("\"collection\":\"") + 14;
  return nats::commit_subject("tarnwell", line.substr(start, line.find('"', start) - start));
}

// The value of one series in an exposition; 0 when absent.
inline std::uint64_t metric_value(const std::string& exposition, const std::string& series) {
  const std::size_t at = exposition.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stoull(exposition.substr(at + series.size() + 2));
}

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts)
    out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

class ServiceNats : public ::testing::Test {
 protected:
  // The corpus, kept in the build tree: the generator's set-up takes seconds under the
  // sanitizers, and every test of these files (each its own process under ctest) needs the same
  // frames. One process makes it, under a lock the others wait on, so that tests starting at
  // once do not all run the generator on a loaded machine.
  static std::filesystem::path corpus() {
    return kBin /
           ("tests/synth-" + std::to_string(kSeed) + "-" + std::to_string(kFrames) + ".frames");
  }
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    const int lock =
        ::open((corpus().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    make_corpus();
    if (lock >= 0) ::close(lock);
    ChildProcess decode({kDecode.string(), corpus().string(), "--time-us", "0"}, scratch_->path(),
                        "decode");
    if (decode.wait_exit(Clock::now() + std::chrono::seconds(90)) == 0) {
      expected_ = lines_of(decode.out());
    }
  }
  static void make_corpus() {
    if (!std::filesystem::exists(corpus())) {
      const std::filesystem::path made = scratch_->path() / "corpus.frames";
      ChildProcess synth({kSynth.string(), "--frames", std::to_string(kFrames), "--seed",
                          std::to_string(kSeed), "--out", made.string()},
                         scratch_->path(), "synth");
      if (synth.wait_exit(Clock::now() + std::chrono::seconds(90)) != 0) return;
      const std::filesystem::path temporary = corpus().string() + "." + std::to_string(::getpid());
      std::filesystem::copy_file(made, temporary);
      std::filesystem::rename(temporary, corpus());
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    for (const std::filesystem::path& program : {kTranslator, kReplay, kDecode, kTail, kSynth}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "not built: " << program;
    }
    ASSERT_GT(expected_.size(), static_cast<std::size_t>(kFrames) / 2);
  }

  static Clock::time_point deadline() { return Clock::now() + std::chrono::seconds(30); }

  // Serves the corpus (or `frames`), as fast as the translator reads or at `rate` frames per
  // second.
  void start_relay(int rate = 0, const std::filesystem::path& frames = {}) {
    std::vector<std::string> args{kReplay.string(),
                                  frames.empty() ? corpus().string() : frames.string(), "--bind",
                                  "127.0.0.1:" + std::to_string(relay_port_)};
    if (rate != 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    relay_ = std::make_unique<ChildProcess>(args, dir_.path(), "replay");
    ASSERT_TRUE(relay_->wait_for_output("listening on", deadline()));
  }

  // `nats_extra` and `translator_extra` are more lines for those tables.
  std::unique_ptr<ChildProcess> start_translator(const std::string& nats_extra = "",
                                                 const std::string& translator_extra = "") {
    return start_ingest(dir_.path(), metrics_port_, nats_extra, translator_extra);
  }
  // An ingest with its configuration, cursor and socket in `dir`.
  std::unique_ptr<ChildProcess> start_ingest(const std::filesystem::path& dir, int metrics_port,
                                             const std::string& nats_extra = "",
                                             const std::string& translator_extra = "") {
    const std::filesystem::path config = dir / "tarnwell.toml";
    std::ofstream(config) << "[logging]\nlevel = \"info\"\n"
                          << "[translator]\nupstream_url = \"ws://127.0.0.1:" << relay_port_
                          << "/xrpc/com.atproto.sync.subscribeRepos\"\n"
                          << "cursor_path = \"" << (dir / "cursor").string() << "\"\n"
                          << "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 200\n"
                          << translator_extra << "ipc_socket_path = \""
                          << (dir / "events.sock").string()
                          << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port
                          << "\"\n[translator.nats]\nservers = [\""
                          << joined(servers_, "\", \"")
                          // A test server reserves the stream's size limit on its disk.
                          << "\"]\nmax_bytes = 1073741824\n"
                          << nats_extra;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kTranslator.string(), "--config", config.string()}, dir,
        "translator-" + std::to_string(++runs_));
  }

  std::filesystem::path cursor_path() const { return dir_.path() / "cursor"; }
  std::uint64_t stored_count() const {
    return stream_message_count(joined(servers_, ","), "TARNWELL");
  }
  bool wait_stored(std::uint64_t count) const {
    return poll_until(deadline(), [&] { return stored_count() >= count; });
  }
  HttpReply get(std::string_view target) const {
    return http_request(static_cast<std::uint16_t>(metrics_port_), "GET", target);
  }

  // Runs `admin` with a JetStream context of a connection of its own to the test's servers.
  template <class Admin>
  void with_jetstream(const Admin& admin) const {
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, joined(servers_, ",").c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    admin(js);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
  }

  // The stream as the ingest makes it, for a test that makes it first and shapes it further.
  static jsStreamConfig ingest_stream_config() {
    static const char* subjects[] = {"tarnwell.>"};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = "TARNWELL";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Duplicates = std::int64_t{600} * 1'000'000'000;
    return config;
  }

  // An R3 stream made before anyone publishes, so that the test knows its leader.
  std::string create_replicated_stream() {
    std::string leader;
    // The cluster elects its JetStream leader a few seconds after the nodes start.
    EXPECT_TRUE(poll_until(deadline(), [&] {
      bool made = false;
      with_jetstream([&](jsCtx* js) {
        jsStreamConfig config = ingest_stream_config();
        config.Replicas = 3;
        jsStreamInfo* info = nullptr;
        made = js_AddStream(&info, js, &config, nullptr, nullptr) == NATS_OK &&
               info->Cluster != nullptr && info->Cluster->Leader != nullptr;
        if (made) leader = info->Cluster->Leader;
        jsStreamInfo_Destroy(info);
      });
      return made;
    }));
    return leader;
  }

  // The stream holds every event of the corpus once, in relay order by message id, with the
  // payload tarnwell-decode prints (time_us aside), its subject and its DID header. With
  // `from_event`, only the corpus's events from that one on (an earlier part went with a
  // deleted stream).
  void expect_exactly_the_corpus(std::optional<std::size_t> from_event = 0) const {
    std::vector<StoredEvent> stored = read_stream(joined(servers_, ","), "TARNWELL");
    std::map<nats::MessageIdParts, StoredEvent> by_id;
    for (auto& event : stored) {
      const auto id = nats::parse_message_id(event.msg_id);
      ASSERT_TRUE(id.has_value()) << event.msg_id;
      EXPECT_TRUE(by_id.emplace(*id, std::move(event)).second) << "stored twice: " << event.msg_id;
    }
    const std::size_t first = from_event ? *from_event : expected_.size() - by_id.size();
    ASSERT_EQ(by_id.size(), expected_.size() - first);
    std::size_t i = first;
    for (auto& [id, event] : by_id) {
      std::string payload = event.payload;
      EXPECT_GT(take_time_us(payload), 0) << event.msg_id;
      ASSERT_EQ(payload, expected_[i]) << "event " << i << ", " << event.msg_id;
      EXPECT_EQ(event.subject, subject_of(payload)) << event.msg_id;
      EXPECT_EQ(event.did, did_of(payload)) << event.msg_id;
      ++i;
    }
  }

  TempDir dir_;
  NatsNode server_{dir_.path(), "nats"};
  // The servers the translator and the checks use: the single one unless a test says otherwise.
  std::vector<std::string> servers_{server_.url()};
  int relay_port_ = free_port();
  int metrics_port_ = free_port();
  int runs_ = 0;
  static inline TempDir* scratch_ = nullptr;
  static inline std::vector<std::string> expected_;
  std::unique_ptr<ChildProcess> relay_;
};

}  // namespace tarnwell::testing
