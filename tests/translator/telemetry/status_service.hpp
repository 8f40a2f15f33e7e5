/*
 * Writes a file of length-prefixed CBOR frames, has one child process serve it over WebSocket and
 * runs a second child process that reads from the first. start_relay() makes the file and
 * start_translator() writes a config naming the relay's port; each returns once its process has
 * printed that it listens. Both report failure through fatal assertions, so a caller has to wrap
 * them in ASSERT_NO_FATAL_FAILURE to stop there. Ports and directory belong to the fixture, so
 * stopping and starting the translator brings it back at the same addresses with the same cursor
 * and journal paths.
 */
#pragma once
// The translator with a journal and a subscribe endpoint, following tarnwell-replay over a
// hand-made stream of posts (some with hostile text), likes, follows, identity and account
// events: the service the status page is tested against.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "child_process.hpp"
#include "free_port.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {

// Record text that would run script if the page inserted it as markup.
inline constexpr std::string_view kHostileText = "<img src=x onerror=alert(1)>";

// A frame is two CBOR items back to back, the header and then the body, with nothing between them.
// The string is only a byte container and may hold zero bytes.
inline std::string frame_bytes(const Cbor& header, const Cbor& body) {
  const Cbor frame = cat({header, body});
  return std::string(frame.begin(), frame.end());
}

// A #commit creating one record of `collection` in the repository of `did`.
inline std::string create_frame(std::int64_t seq, const std::string& did,
                                const std::string& collection, const Cbor& record,
                                const std::string& time) {
  // The same cid names the block in the CAR and is linked from the op, which is how a reader gets
  // from the op to its record.
  const auto cid = cid_v1(0xaa);
  // In DAG-CBOR a link is tag 42 around a byte string, and a 0x00 byte has to come before the
  // binary CID in it.
  std::vector<std::uint8_t> link{0x00};
  link.insert(link.end(), cid.begin(), cid.end());
  // The sequence number is part of the record key, so no two frames of a corpus share a path: seq
  // 12 gives "app.bsky.feed.post/3k12".
  const Cbor op = map({{"action", text("create")},
                       {"path", text(collection + "/3k" + std::to_string(seq))},
                       {"cid", tag(42, bytes(link))}});
  return frame_bytes(map({{"op", uint(1)}, {"t", text("#commit")}}),
                     map({{"seq", integer(seq)},
                          {"repo", text(did)},
                          {"rev", text("3kq2v")},
                          {"blocks", bytes(car({{cid, record}}))},
                          {"ops", array({op})},
                          {"time", text(time)}}));
}

// `count` frames in tarnwell-replay's file format, cycling through six kinds of frame.
inline void write_status_corpus(const std::filesystem::path& path, std::int64_t count) {
  // Binary mode keeps the frame bytes as they are. The stream closes when the function returns, so
  // the file is complete before a process is started on it.
  std::ofstream out(path, std::ios::binary);
  // Stamped now, so that the page shows a lag of seconds, as behind a live relay.
  const std::time_t now = std::time(nullptr);
  // The stamp ends in "Z", so the time is broken down as UTC and not as local time.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The stamp takes 24 characters and a terminator, which fits in 32.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  const std::string time = stamp;
  for (std::int64_t seq = 1; seq <= count; ++seq) {
    // Fifty repositories take turns, user0 to user49: seq 107 belongs to user7.
    const std::string did = "did:plc:user" + std::to_string(seq % 50);
    std::string frame;
    // The remainder picks the kind, so the mix is even and the same on each run. Two of the six
    // are posts, and at 500 frames per second each kind comes about 83 times a second.
    switch (seq % 6) {
      case 0:
        frame = create_frame(seq, did, "app.bsky.feed.post",
                             map({{"$type", text("app.bsky.feed.post")},
                                  {"text", text(kHostileText)},
                                  {"createdAt", text(time)}}),
                             time);
        break;
      case 1:
        frame = create_frame(seq, did, "app.bsky.feed.post",
                             map({{"$type", text("app.bsky.feed.post")},
                                  {"text", text("hello from post " + std::to_string(seq))},
                                  {"createdAt", text(time)}}),
                             time);
        break;
      case 2:
        frame = create_frame(
            seq, did, "app.bsky.feed.like",
            map({{"$type", text("app.bsky.feed.like")}, {"createdAt", text(time)}}), time);
        break;
      case 3:
        frame = create_frame(seq, did, "app.bsky.graph.follow",
                             map({{"$type", text("app.bsky.graph.follow")},
                                  {"subject", text("did:plc:user7")},
                                  {"createdAt", text(time)}}),
                             time);
        break;
      case 4:
        // Identity and account bodies name their account under "did", where a commit uses "repo",
        // and they have no collection.
        frame = frame_bytes(map({{"op", uint(1)}, {"t", text("#identity")}}),
                            map({{"seq", integer(seq)},
                                 {"did", text(did)},
                                 {"handle", text("user.example.com")},
                                 {"time", text(time)}}));
        break;
      default:
        frame = frame_bytes(map({{"op", uint(1)}, {"t", text("#account")}}),
                            map({{"seq", integer(seq)},
                                 {"did", text(did)},
                                 {"active", kFalse},
                                 {"status", text("takendown")},
                                 {"time", text(time)}}));
        break;
    }
    // The length goes first as four bytes, lowest first, whatever the byte order of the machine. A
    // frame of 300 bytes, 0x12c, gets the prefix 2c 01 00 00.
    const auto size = static_cast<std::uint32_t>(frame.size());
    const char prefix[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                            static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    // The prefix has no terminator and usually holds zero bytes, so it is written with an explicit
    // length. The frame is a std::string, which streams its full size, zero bytes included.
    out.write(prefix, 4);
    out << frame;
  }
}

class StatusService : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing program is reported by
  // its path and not as a timeout later.
  void SetUp() override {
    for (const auto& program : {kTranslator, kReplay}) {
      ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "not built: " << program;
    }
  }

  // The relay serves `frames` frames at `rate` per second (0: as fast as it can).
  void start_relay(std::int64_t frames, int rate) {
    write_status_corpus(dir_ / "relay.frames", frames);
    std::vector<std::string> args{kReplay.string(), (dir_ / "relay.frames").string(), "--bind",
                                  "127.0.0.1:" + std::to_string(relay_port_)};
    // A rate of 0 is expressed by leaving the option out.
    if (rate > 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    relay_ = std::make_unique<ChildProcess>(args, dir_.path(), "replay");
    ASSERT_TRUE(relay_->wait_for_output("listening on", Clock::now() + kDeadline));
  }

  // Starts (or starts again) the translator with the same ports and waits until it listens.
  void start_translator() {
    // The stream is a temporary that closes at the end of this statement, so the config is fully
    // written before the process below reads it. A restart writes the same contents again.
    std::ofstream(dir_ / "tarnwell.toml")
        << "[translator]\nupstream_url = \"ws://127.0.0.1:" << relay_port_
        << "/xrpc/com.atproto.sync.subscribeRepos\"\ncursor_path = \"" << (dir_ / "cursor").string()
        << "\"\nreconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 200\nipc_socket_path = \""
        << (dir_ / "events.sock").string()
        << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port_
        << "\"\n[translator.subscribe]\nbind = \"127.0.0.1:" << ws_port_
        << "\"\n[translator.journal]\npath = \"" << (dir_ / "journal").string()
        << "\"\nmax_bytes = 67108864\nsync_interval_ms = 100\n";
    // The run number gives each start its own name, "translator-1" and then "translator-2". The
    // new process is started before the old object is released, so call stop_translator() first or
    // two processes would compete for the same ports.
    translator_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{kTranslator.string(), "--config",
                                                                (dir_ / "tarnwell.toml").string()},
                                       dir_.path(), "translator-" + std::to_string(++runs_),
                                       std::function<void()>{}, EnvOverrides{{"NO_COLOR", "1"}});
    ASSERT_TRUE(
        translator_->wait_for_output("subscribe endpoint listening", Clock::now() + kDeadline))
        << translator_->out();
  }

  // Needs a translator that was started. Exit code 0 is required, so the process has to handle
  // SIGTERM and end by itself within the deadline.
  void stop_translator() {
    translator_->signal(SIGTERM);
    ASSERT_EQ(translator_->wait_exit(Clock::now() + kDeadline), 0) << translator_->out();
  }

  // The status page is served on the metrics port, not on the subscribe port.
  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(metrics_port_) + "/"; }

  // Members are destroyed in reverse order, so the translator goes first, then the relay, and the
  // directory both of them use goes last.
  TempDir dir_;
  int relay_port_ = free_port();
  int metrics_port_ = free_port();
  int ws_port_ = free_port();
  int runs_ = 0;
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<ChildProcess> translator_;
};

}  // namespace tarnwell::testing
