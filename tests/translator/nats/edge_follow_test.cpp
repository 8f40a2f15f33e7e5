// Edges: an ingest follows tarnwell-replay's relay into the stream, two edges follow the stream.
// Both edges serve the same bytes with the same time_us, so a WebSocket client's cursor from one
// edge continues exactly on the other; an edge killed with SIGKILL resumes after its cursor with
// no gap, and its journal holds each event once.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_nats.hpp"

namespace tarnwell::testing {
namespace {

const std::filesystem::path kJournalTool = kBin / "tools/tarnwell-journal/tarnwell-journal";

class EdgeFollow : public ServiceNats {
 protected:
  struct Edge {
    std::filesystem::path dir;
    int ws_port = free_port();
    int metrics_port = free_port();
    std::unique_ptr<ChildProcess> process;
    std::filesystem::path socket() const { return dir / "events.sock"; }
    std::string ws_url() const {
      return "ws://127.0.0.1:" + std::to_string(ws_port) + "/subscribe";
    }
  };

  // An edge with a journal and the subscribe endpoint; its first run starts at the stream's
  // first message (cursor 0).
  void start_edge(Edge& edge, const std::string& name) {
    if (edge.dir.empty()) {
      edge.dir = dir_.path() / name;
      std::filesystem::create_directories(edge.dir);
      std::ofstream(edge.dir / "cursor") << "0\n";
    }
    std::ofstream(edge.dir / "tarnwell.toml")
        << "[translator]\ncursor_path = \"" << (edge.dir / "cursor").string()
        << "\"\ncursor_flush_secs = 1\nreconnect_min_delay_ms = 10\n"
        << "reconnect_max_delay_ms = 200\nipc_socket_path = \"" << edge.socket().string()
        << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << edge.metrics_port
        << "\"\n[translator.follow]\nservers = [\"" << joined(servers_, "\", \"")
        << "\"]\n[translator.journal]\npath = \"" << (edge.dir / "journal").string()
        << "\"\nsync_interval_ms = 100\n[translator.subscribe]\nbind = \"127.0.0.1:" << edge.ws_port
        << "\"\n";
    // A killed run leaves its socket file behind.
    std::filesystem::remove(edge.socket());
    edge.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{kTranslator.string(), "--config",
                                 (edge.dir / "tarnwell.toml").string()},
        edge.dir, name + "-" + std::to_string(++runs_));
    ASSERT_TRUE(poll_until(deadline(), [&] { return std::filesystem::exists(edge.socket()); }))
        << edge.process->err();
    // The file exists a moment before listen().
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::unique_ptr<ChildProcess> socket_tail(const Edge& edge, const std::string& name,
                                            std::size_t count) {
    std::vector<std::string> args{kTail.string(), edge.socket().string()};
    if (count != 0) args.insert(args.end(), {"--count", std::to_string(count)});
    return std::make_unique<ChildProcess>(args, dir_.path(), name);
  }

  static std::vector<std::string> output(ChildProcess& process) {
    EXPECT_EQ(process.wait_exit(Clock::now() + std::chrono::seconds(60)), 0) << process.err();
    return lines_of(process.out());
  }

  static std::int64_t time_of(std::string line) { return take_time_us(line); }

  static std::string collection_of(const std::string& line) {
    const std::size_t at = line.find("\"collection\":\"");
    if (at == std::string::npos) return {};
    return line.substr(at + 14, line.find('"', at + 14) - at - 14);
  }

  static std::vector<std::string> without_time(std::vector<std::string> lines) {
    for (std::string& line : lines)
      take_time_us(line);
    return lines;
  }
};

TEST_F(EdgeFollow, CursorsAreTheSameOnEveryEdgeAndAKilledEdgeResumesWithoutGap) {
  server_.start();
  Edge a;
  Edge b;
  ASSERT_NO_FATAL_FAILURE(start_edge(a, "edge-a"));
  ASSERT_NO_FATAL_FAILURE(start_edge(b, "edge-b"));
  auto b_tail = socket_tail(b, "tail-b", expected_.size());
  auto a_tail = socket_tail(a, "tail-a-1", 0);
  // A client of edge A that takes one collection; it is cut off when edge A dies.
  const std::string collection =
      collection_of(*std::find_if(expected_.begin(), expected_.end(), [](const std::string& line) {
        return !collection_of(line).empty();
      }));
  ChildProcess a_client({kTail.string(), "--ws", a.ws_url(), "--collection", collection},
                        dir_.path(), "ws-a");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(start_relay(150));
  auto ingest = start_translator();

  // Edge A dies a third of the way in.
  ASSERT_TRUE(poll_until(deadline(),
                         [&] { return lines_of(a_tail->out()).size() >= expected_.size() / 3; }));
  a.process->signal(SIGKILL);
  a.process->wait_exit(deadline());
  a_tail->wait_exit(deadline());
  const std::vector<std::string> a_before = lines_of(a_tail->out());
  a_client.signal(SIGKILL);
  a_client.wait_exit(deadline());
  const std::vector<std::string> a_client_lines = lines_of(a_client.out());
  ASSERT_FALSE(a_client_lines.empty());

  ASSERT_NO_FATAL_FAILURE(start_edge(a, "edge-a"));
  auto a_after_tail = socket_tail(a, "tail-a-2", 0);

  // Edge B: exactly the corpus, each event once, in relay order, with the ingest's stamps.
  const std::vector<std::string> on_b = output(*b_tail);
  ASSERT_EQ(without_time(on_b), expected_);

  // The client moves to edge B with the last time_us it handled and gets exactly the rest: the
  // events of its collection from that stamp on (those sharing the stamp again).
  // The filter takes commits of its collection, and every identity and account event.
  const auto wanted = [&](const std::string& line) {
    const std::string of = collection_of(line);
    return of.empty() || of == collection;
  };
  const std::int64_t last = time_of(a_client_lines.back());
  std::vector<std::string> rest;
  for (const std::string& line : on_b) {
    if (wanted(line) && time_of(line) >= last) rest.push_back(line);
  }
  ChildProcess b_client({kTail.string(), "--ws", b.ws_url(), "--collection", collection, "--cursor",
                         std::to_string(last), "--count", std::to_string(rest.size())},
                        dir_.path(), "ws-b");
  EXPECT_EQ(output(b_client), rest);
  // What A's client saw is B's, byte for byte, before the stamp it resumed from.
  std::vector<std::string> b_before;
  for (const std::string& line : on_b) {
    if (wanted(line) && time_of(line) <= last) b_before.push_back(line);
  }
  ASSERT_LE(a_client_lines.size(), b_before.size());
  EXPECT_TRUE(std::equal(a_client_lines.begin(), a_client_lines.end(), b_before.begin()));

  // Edge A before the kill: a prefix of B's bytes; after it, B's bytes to the end. A socket
  // subscriber sees only what comes after it connects, so the gap check is the journal's below.
  ASSERT_TRUE(poll_until(deadline(), [&] {
    const auto lines = lines_of(a_after_tail->out());
    return !lines.empty() && lines.back() == on_b.back();
  })) << a.process->err();
  a_after_tail->signal(SIGTERM);
  const std::vector<std::string> a_after = lines_of(a_after_tail->out());
  ASSERT_LE(a_before.size(), on_b.size());
  EXPECT_TRUE(std::equal(a_before.begin(), a_before.end(), on_b.begin()));
  ASSERT_FALSE(a_after.empty());
  const auto resumed = std::find(on_b.begin(), on_b.end(), a_after.front());
  ASSERT_NE(resumed, on_b.end());
  EXPECT_TRUE(std::equal(a_after.begin(), a_after.end(), resumed, on_b.end()));

  // Edge A's journal holds every event once, the same bytes.
  a.process->signal(SIGTERM);
  EXPECT_EQ(a.process->wait_exit(deadline()), 0) << a.process->err();
  ChildProcess read({kJournalTool.string(), "read", (a.dir / "journal").string(), "--since", "0"},
                    dir_.path(), "journal-read");
  EXPECT_EQ(output(read), on_b);

  // The edge's metrics name the stream position it read.
  const std::string metrics =
      http_request(static_cast<std::uint16_t>(b.metrics_port), "GET", "/metrics").body;
  EXPECT_EQ(metric_value(metrics, "tarnwell_translator_follow_lag_messages"), 0u);
  EXPECT_EQ(metric_value(metrics, "tarnwell_translator_follow_stream_seq"), stored_count());
}

}  // namespace
}  // namespace tarnwell::testing
