// Edges: an ingest follows tarnwell-replay's relay into the stream, edges follow the stream. Every
// edge serves the same bytes with the same time_us, so a WebSocket client's cursor from one edge
// continues exactly on another; a new edge fills its journal from the stream; an edge killed with
// SIGKILL resumes after its cursor with no gap, and its journal holds each event once, through the
// loss of the stream's leader and a kill -9 of the ingest.

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_nats.hpp"

namespace tarnwell::testing {
namespace {

const std::filesystem::path kJournalTool = kBin / "tools/tarnwell-journal/tarnwell-journal";
const std::filesystem::path kPython = "/usr/bin/python3";
const std::filesystem::path kWsClient = TARNWELL_WS_CLIENT;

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

  // An edge with a journal and the subscribe endpoint; its first run fills the empty journal
  // from the stream's first message. `in_child` runs in the edge's process before the exec.
  void start_edge(Edge& edge, const std::string& name, const std::function<void()>& in_child = {}) {
    if (edge.dir.empty()) {
      edge.dir = dir_.path() / name;
      std::filesystem::create_directories(edge.dir);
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
        edge.dir, name + "-" + std::to_string(++runs_), in_child);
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

  // The first collection of the corpus: the filter the clients use.
  std::string some_collection() const {
    return collection_of(*std::find_if(expected_.begin(), expected_.end(), [](const auto& line) {
      return !collection_of(line).empty();
    }));
  }
  // What a client wanting commits of `collection` (and every identity and account event) gets of
  // `lines` from `since` on.
  static std::vector<std::string> wanted(const std::vector<std::string>& lines,
                                         const std::string& collection, std::int64_t since) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      const std::string of = collection_of(line);
      if ((of.empty() || of == collection) && time_of(line) >= since) out.push_back(line);
    }
    return out;
  }

  // Every payload of the stream, in stream order.
  std::vector<std::string> stream_payloads() const {
    std::vector<std::string> out;
    for (const StoredEvent& event : read_stream(joined(servers_, ","), "TARNWELL"))
      out.push_back(event.payload);
    return out;
  }

  std::vector<std::string> journal_of(const Edge& edge) {
    ChildProcess read(
        {kJournalTool.string(), "read", (edge.dir / "journal").string(), "--since", "0"},
        dir_.path(), "journal-read-" + std::to_string(++runs_));
    return output(read);
  }

  static HttpReply health(const Edge& edge) {
    return http_request(static_cast<std::uint16_t>(edge.metrics_port), "GET", "/health");
  }
  static std::uint64_t stream_seq_read(const Edge& edge) {
    return metric_value(
        http_request(static_cast<std::uint16_t>(edge.metrics_port), "GET", "/metrics").body,
        "tarnwell_translator_follow_stream_seq");
  }
  bool health_says(const Edge& edge, const std::string& part) const {
    return poll_until(deadline(), [&] {
      const HttpReply reply = health(edge);
      return reply.status == 503 && reply.body.find(part) != std::string::npos;
    });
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
  const std::string collection = some_collection();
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
  const std::int64_t last = time_of(a_client_lines.back());
  const std::vector<std::string> rest = wanted(on_b, collection, last);
  ChildProcess b_client({kTail.string(), "--ws", b.ws_url(), "--collection", collection, "--cursor",
                         std::to_string(last), "--count", std::to_string(rest.size())},
                        dir_.path(), "ws-b");
  EXPECT_EQ(output(b_client), rest);
  // What A's client saw is B's, byte for byte, before the stamp it resumed from.
  const std::vector<std::string> b_before = wanted(on_b, collection, 0);
  ASSERT_LE(a_client_lines.size(), b_before.size());
  EXPECT_TRUE(std::equal(a_client_lines.begin(), a_client_lines.end(), b_before.begin()));

  // Edge A before the kill: a prefix of B's bytes; after it, B's bytes to the end. A socket
  // subscriber sees only what comes after it connects (nothing, when the restarted edge caught up
  // before it connected), so the gap check is the journal's below.
  ASSERT_TRUE(poll_until(deadline(), [&] {
    const std::string metrics =
        http_request(static_cast<std::uint16_t>(a.metrics_port), "GET", "/metrics").body;
    return metric_value(metrics, "tarnwell_translator_follow_stream_seq") == stored_count();
  })) << a.process->err();
  (void)poll_until(Clock::now() + std::chrono::seconds(5), [&] {
    const auto lines = lines_of(a_after_tail->out());
    return !lines.empty() && lines.back() == on_b.back();
  });
  a_after_tail->signal(SIGTERM);
  const std::vector<std::string> a_after = lines_of(a_after_tail->out());
  ASSERT_LE(a_before.size(), on_b.size());
  EXPECT_TRUE(std::equal(a_before.begin(), a_before.end(), on_b.begin()));
  if (!a_after.empty()) {
    const auto resumed = std::find(on_b.begin(), on_b.end(), a_after.front());
    ASSERT_NE(resumed, on_b.end());
    EXPECT_TRUE(std::equal(a_after.begin(), a_after.end(), resumed, on_b.end()));
  }

  // Edge A's journal holds every event once, the same bytes.
  a.process->signal(SIGTERM);
  EXPECT_EQ(a.process->wait_exit(deadline()), 0) << a.process->err();
  EXPECT_EQ(journal_of(a), on_b);

  // The edge's metrics name the stream position it read.
  const std::string metrics =
      http_request(static_cast<std::uint16_t>(b.metrics_port), "GET", "/metrics").body;
  EXPECT_EQ(metric_value(metrics, "tarnwell_translator_follow_lag_messages"), 0u);
  EXPECT_EQ(metric_value(metrics, "tarnwell_translator_follow_stream_seq"), stored_count());
}

// Three nodes, an R3 stream, one ingest, two edges. Clients of edge A (tarnwell-tail and one
// written with Python's websockets, both filtered) read while the stream's leader is killed and
// the ingest is killed with SIGKILL and started again; then edge A is killed, and they move to
// edge B, started only now (its journal filled from the stream), with the last time_us they
// handled: each gets exactly the continuation. Both edges end up holding the stream's bytes, each
// event once.
TEST_F(EdgeFollow, ClientsMoveBetweenEdgesOfAClusterThroughNodeAndIngestLoss) {
  NatsCluster cluster(dir_.path());
  servers_ = cluster.urls();
  const std::string leader = create_replicated_stream();
  NatsNode* leader_node = cluster.node_named(leader);
  ASSERT_NE(leader_node, nullptr) << leader;

  Edge a;
  Edge b;
  ASSERT_NO_FATAL_FAILURE(start_edge(a, "edge-a"));
  const std::string collection = some_collection();
  ChildProcess ours({kTail.string(), "--ws", a.ws_url(), "--collection", collection}, dir_.path(),
                    "ws-ours-a");
  ChildProcess python({kPython.string(), kWsClient.string(),
                       a.ws_url() + "?wantedCollections=" + collection, "--idle", "120"},
                      dir_.path(), "ws-python-a");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_NO_FATAL_FAILURE(start_relay(40));
  auto ingest =
      start_translator("replicas = 3\nack_timeout_ms = 1000\n", "cursor_flush_secs = 0\n");
  const auto a_metric = [&](const std::string& series) {
    return metric_value(
        http_request(static_cast<std::uint16_t>(a.metrics_port), "GET", "/metrics").body, series);
  };

  // The stream's leader dies a quarter of the way in, the ingest half way.
  ASSERT_TRUE(wait_stored(expected_.size() / 4)) << ingest->err();
  leader_node->kill();
  ASSERT_TRUE(poll_until(
      deadline(),
      [&] { return a_metric("tarnwell_translator_follow_stream_seq") >= expected_.size() / 2; }))
      << stored_count() << "\n"
      << ingest->out() << a.process->out();
  ingest->signal(SIGKILL);
  ingest->wait_exit(deadline());
  ingest = start_translator("replicas = 3\nack_timeout_ms = 1000\n", "cursor_flush_secs = 0\n");

  // Edge A dies two thirds of the way in; its clients are cut off.
  ASSERT_TRUE(poll_until(deadline(), [&] {
    return a_metric("tarnwell_translator_follow_stream_seq") >= expected_.size() * 2 / 3;
  })) << a.process->err();
  a.process->signal(SIGKILL);
  a.process->wait_exit(deadline());
  // Both see the connection end and stop.
  ours.wait_exit(deadline());
  python.wait_exit(deadline());
  const std::vector<std::string> ours_on_a = lines_of(ours.out());
  const std::vector<std::string> python_on_a = lines_of(python.out());
  ASSERT_FALSE(ours_on_a.empty());
  ASSERT_FALSE(python_on_a.empty());

  // Edge B is new: it fills its journal from the stream, and says so until it has caught up.
  ASSERT_NO_FATAL_FAILURE(start_edge(b, "edge-b"));
  ASSERT_TRUE(poll_until(deadline(), [&] { return health(b).status == 200; }))
      << health(b).body << b.process->err();

  ASSERT_TRUE(wait_stored(expected_.size())) << ingest->err();
  expect_exactly_the_corpus();
  const std::vector<std::string> all = stream_payloads();

  // What the clients saw on A is the stream's, and on B they get exactly the rest.
  for (const auto* seen : {&ours_on_a, &python_on_a}) {
    const std::vector<std::string> expected_seen = wanted(all, collection, 0);
    ASSERT_LE(seen->size(), expected_seen.size());
    EXPECT_TRUE(std::equal(seen->begin(), seen->end(), expected_seen.begin()));
  }
  const std::int64_t ours_last = time_of(ours_on_a.back());
  const std::vector<std::string> ours_rest = wanted(all, collection, ours_last);
  ChildProcess ours_on_b(
      {kTail.string(), "--ws", b.ws_url(), "--collection", collection, "--cursor",
       std::to_string(ours_last), "--count", std::to_string(ours_rest.size())},
      dir_.path(), "ws-ours-b");
  const std::int64_t python_last = time_of(python_on_a.back());
  const std::vector<std::string> python_rest = wanted(all, collection, python_last);
  ChildProcess python_on_b(
      {kPython.string(), kWsClient.string(),
       b.ws_url() + "?wantedCollections=" + collection + "&cursor=" + std::to_string(python_last),
       "--count", std::to_string(python_rest.size())},
      dir_.path(), "ws-python-b");
  EXPECT_EQ(output(ours_on_b), ours_rest);
  EXPECT_EQ(output(python_on_b), python_rest);

  // Edge A, started again, resumes after its cursor; both journals hold the stream's bytes.
  ASSERT_NO_FATAL_FAILURE(start_edge(a, "edge-a"));
  for (Edge* edge : {&a, &b}) {
    ASSERT_TRUE(poll_until(deadline(), [&] {
      const std::string metrics =
          http_request(static_cast<std::uint16_t>(edge->metrics_port), "GET", "/metrics").body;
      return metric_value(metrics, "tarnwell_translator_follow_stream_seq") >= all.size();
    }));
    // The journal's sync interval, then a clean stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    edge->process->signal(SIGTERM);
    EXPECT_EQ(edge->process->wait_exit(deadline()), 0) << edge->process->err();
    EXPECT_EQ(journal_of(*edge), all) << edge->dir;
  }
}

// Faults under an edge, each healed without a restart and nothing dropped: a journal that cannot
// write holds the stream's consumer until it can; a stream deleted under the edge is waited for,
// and the stream made again (numbering from 1) is read from its first message.
TEST_F(EdgeFollow, AJournalThatCannotWriteHoldsTheStreamAndADeletedStreamIsWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the edge as another user";
  constexpr uid_t kNobody = 65534;
  server_.start();
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  Edge edge;
  edge.dir = dir_.path() / "edge";
  std::filesystem::create_directories(edge.dir / "journal");
  std::filesystem::permissions(edge.dir, std::filesystem::perms::all);
  ASSERT_EQ(::chown((edge.dir / "journal").c_str(), kNobody, kNobody), 0);
  ASSERT_NO_FATAL_FAILURE(start_edge(edge, "edge", [] {
    ::setgroups(0, nullptr);
    (void)!::setgid(kNobody);
    (void)!::setuid(kNobody);
  }));
  ASSERT_NO_FATAL_FAILURE(start_relay(150));
  const auto ingest_dir = [&](const std::string& name) {
    std::filesystem::create_directories(dir_.path() / name);
    return dir_.path() / name;
  };
  auto ingest = start_ingest(ingest_dir("ingest-1"), metrics_port_);

  // The journal turns read-only a quarter of the way in: the edge stops reading the stream while
  // the ingest publishes the rest.
  ASSERT_TRUE(poll_until(deadline(), [&] { return stream_seq_read(edge) >= expected_.size() / 4; }))
      << edge.process->out();
  const auto journal_dir = edge.dir / "journal";
  std::filesystem::permissions(journal_dir,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  ASSERT_TRUE(health_says(edge, "journal writes failing")) << edge.process->out();
  ASSERT_TRUE(wait_stored(expected_.size())) << ingest->out();
  const std::uint64_t held_at = stream_seq_read(edge);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stream_seq_read(edge), held_at);
  EXPECT_LT(held_at, expected_.size());
  std::filesystem::permissions(journal_dir, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  ASSERT_TRUE(poll_until(deadline(), [&] { return health(edge).status == 200; }))
      << health(edge).body << edge.process->out();
  ASSERT_TRUE(poll_until(deadline(), [&] { return stream_seq_read(edge) == stored_count(); }));
  const std::vector<std::string> first_stream = stream_payloads();

  // The stream is deleted: the edge waits and says so. A new ingest makes it again and publishes
  // the corpus anew; the edge reads the new stream from its first message.
  ingest->signal(SIGTERM);
  ASSERT_EQ(ingest->wait_exit(deadline()), 0) << ingest->out();
  with_jetstream(
      [](jsCtx* js) { ASSERT_EQ(js_DeleteStream(js, "TARNWELL", nullptr, nullptr), NATS_OK); });
  ASSERT_TRUE(health_says(edge, "not found")) << health(edge).body << edge.process->out();
  ingest = start_ingest(ingest_dir("ingest-2"), metrics_port_);
  ASSERT_TRUE(wait_stored(expected_.size())) << ingest->out();
  const std::vector<std::string> second_stream = stream_payloads();
  ASSERT_TRUE(poll_until(
      deadline(),
      [&] { return stream_seq_read(edge) == second_stream.size() && health(edge).status == 200; }))
      << health(edge).body << edge.process->out();
  EXPECT_NE(edge.process->out().find("the stream was made again"), std::string::npos);

  // The journal holds both streams' events, each once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  edge.process->signal(SIGTERM);
  EXPECT_EQ(edge.process->wait_exit(deadline()), 0) << edge.process->err();
  std::vector<std::string> both = first_stream;
  both.insert(both.end(), second_stream.begin(), second_stream.end());
  EXPECT_EQ(journal_of(edge), both);
}

}  // namespace
}  // namespace tarnwell::testing
