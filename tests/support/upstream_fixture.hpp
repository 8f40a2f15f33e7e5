/*
 * Encodes event-stream frames from CBOR pieces, serves them over a loopback WebSocket and runs the
 * upstream code against that server. A test typically gives frames to RelayThread, passes its
 * url() to run_one_connection and examines the ConnectionRun that comes back. The relay has its
 * own io_context and thread, while the connection under test runs on the caller's thread, so the
 * two meet only through the socket. Published events return through a ring subscription and are
 * decoded from their JSON payload, as a subscriber would read them.
 */
#pragma once
// Shared pieces of the upstream tests: hand-made firehose frames, an in-process relay on its own
// thread, a temporary directory, and running one connection to its end.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "cbor_builder.hpp"
#include "fanout/event_ring.hpp"
#include "fanout/ring_sink.hpp"
#include "relay.hpp"
#include "temp_dir.hpp"
#include "upstream/cursor_keeper.hpp"
#include "upstream/frame_pump.hpp"
#include "upstream/intake.hpp"

namespace tarnwell::testing {

inline std::string as_string(const Cbor& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A frame is two CBOR items back to back, header then body, with no outer array or length around
// them.
inline std::string message_frame(std::string_view type, const Cbor& body) {
  return as_string(cat({map({{"op", uint(1)}, {"t", text(type)}}), body}));
}

// DAG-CBOR writes a link as tag 42 over a byte string that starts with a zero byte, so a 36-byte
// CID is carried as 37 bytes.
inline Cbor cid_link(const std::vector<std::uint8_t>& cid) {
  std::vector<std::uint8_t> prefixed{0x00};
  prefixed.insert(prefixed.end(), cid.begin(), cid.end());
  return tag(42, bytes(prefixed));
}

// A #commit creating one record per collection, rkeys 1, 2, 3..., all pointing at one block.
inline std::string commit_frame(std::int64_t seq, const std::vector<std::string>& collections,
                                const Cbor& record = map({{"n", uint(1)}})) {
  const auto cid = cid_v1(0xaa);
  std::vector<Cbor> ops;
  int rkey = 0;
  for (const std::string& collection : collections) {
    // The counter runs across the whole frame rather than per collection, so naming "a.b.c" twice
    // gives the distinct paths a.b.c/1 and a.b.c/2.
    ops.push_back(map({{"action", text("create")},
                       {"path", text(collection + "/" + std::to_string(++rkey))},
                       {"cid", cid_link(cid)}}));
  }
  return message_frame("#commit", map({{"seq", integer(seq)},
                                       {"repo", text("did:plc:testrepo")},
                                       {"rev", text("3kq2v")},
                                       {"blocks", bytes(car({{cid, record}}))},
                                       {"ops", array(ops)},
                                       {"time", text("2024-04-05T19:34:38.901Z")}}));
}

// Has no repo, ops or blocks, so a reader has to act on tooBig before it looks for them.
inline std::string too_big_frame(std::int64_t seq) {
  return message_frame("#commit", map({{"seq", integer(seq)}, {"tooBig", kTrue}}));
}

inline std::string identity_frame(std::int64_t seq, std::string_view did) {
  return message_frame(
      "#identity",
      map({{"seq", integer(seq)}, {"did", text(did)}, {"time", text("2024-04-05T19:34:38.901Z")}}));
}

inline std::string info_frame(std::int64_t seq, std::string_view time) {
  return message_frame("#info", map({{"seq", integer(seq)}, {"time", text(time)}}));
}

// Cannot go through message_frame: an error header has op -1 and no "t".
inline std::string error_frame(std::string_view error, std::string_view message) {
  return as_string(
      cat({map({{"op", integer(-1)}}), map({{"error", text(error)}, {"message", text(message)}})}));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Replaces earlier content. The temporary stream is closed at the end of the statement, so a
// reader that starts after the return sees the new content.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The tool's relay, serving on 127.0.0.1 from a thread of its own.
class RelayThread {
 public:
  explicit RelayThread(replay::Relay::ScriptFactory scripts, replay::RelayOptions options = {})
      : relay_(io_.get_executor(), std::move(options), std::move(scripts)) {
    // Port 0 lets the system pick a free one, so parallel tests do not collide. Listening comes
    // before the thread starts, so port_ is settled before any other thread runs; it stays 0 if
    // listening fails.
    auto endpoint = relay_.listen("127.0.0.1", 0);
    port_ = endpoint ? endpoint->port() : 0;
    boost::asio::co_spawn(io_, relay_.serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Every connection plays the same steps.
  explicit RelayThread(std::vector<replay::Step> steps, replay::RelayOptions options = {})
      : RelayThread(
            [steps](const std::string&) { return std::make_unique<replay::StepList>(steps); },
            std::move(options)) {}
  ~RelayThread() {
    work_.reset();
    // Dropping the work guard alone would leave run() blocked on pending accepts and reads; stop()
    // makes it return. The join comes last so that the thread is done with relay_ and io_ before
    // they are destroyed.
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/xrpc/com.atproto.sync.subscribeRepos") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  replay::Relay& relay() { return relay_; }

 private:
  // Must stay ahead of work_ and relay_, which take its executor when they are constructed.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  replay::Relay relay_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The parts of a published event the upstream tests look at, read back from its payload.
struct SeenEvent {
  std::string payload;  // the exact bytes a subscriber gets
  std::int64_t time_us = 0;
  std::string did;
  std::string collection;          // empty unless a commit
  std::int64_t identity_seq = -1;  // -1 unless an identity event
  std::uint32_t index_in_frame = 0;
};

// A payload that is not JSON, or lacks did or time_us, throws here instead of yielding a
// half-filled event.
inline SeenEvent seen_event(const OutboundEvent& outbound) {
  const boost::json::object event = boost::json::parse(outbound.payload()).as_object();
  SeenEvent seen;
  seen.payload = outbound.payload();
  seen.did = event.at("did").as_string();
  seen.time_us = event.at("time_us").to_number<std::int64_t>();
  seen.index_in_frame = outbound.index_in_frame();
  if (const auto* commit = event.if_contains("commit")) {
    seen.collection = commit->at("collection").as_string();
  }
  if (const auto* identity = event.if_contains("identity")) {
    seen.identity_seq = identity->at("seq").to_number<std::int64_t>();
  }
  return seen;
}

struct ConnectionRun {
  std::optional<Result<void, Error>> result;  // empty if the connection did not end in time
  std::vector<SeenEvent> events;
  // Meaningful only when result is set; otherwise it keeps its default value.
  upstream::ConnectionEnd end;
};

// Runs one connection to its end with a subscription open, collecting what it published. The
// local subscribers' ring is the first sink, as in the service; `extra` sinks follow it.
inline ConnectionRun run_one_connection(
    const std::string& url, const std::filesystem::path& cursor_path,
    const std::vector<std::string>& wanted = {}, std::uint64_t cursor_flush_secs = 3600,
    std::uint64_t timeout_secs = 0, std::chrono::milliseconds limit = std::chrono::seconds(10),
    std::vector<sink::Sink*> extra = {}, std::shared_ptr<sink::IntakeGate> gate = nullptr,
    upstream::FrameClock clock = upstream::FrameClock()) {
  auto sender = EventRing::create(1024).value();
  // Opened before the connection starts, so events of the very first frame are seen too. It is
  // drained only after the run, which leaves the ring to hold them until then.
  auto subscription = sender.subscribe();
  fanout::RingSink ring(sender);
  std::vector<sink::Sink*> sinks{&ring};
  sinks.insert(sinks.end(), extra.begin(), extra.end());
  if (!gate) gate = std::make_shared<sink::IntakeGate>();
  upstream::Intake intake(sinks, gate);
  // With the default of 3600 seconds, the flush interval is far longer than the 10-second run
  // limit.
  upstream::CursorKeeper keeper(cursor_path, cursor_flush_secs, intake.durable_sinks());
  upstream::Upstream upstream{upstream::make_wanted_set(wanted), timeout_secs, intake, keeper,
                              std::move(clock)};
  ConnectionRun run;
  // Declared after everything the connection uses, so it is destroyed first: a coroutine cut off
  // by the limit is torn down while those objects still exist.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, upstream::run_connection(url, upstream),
      [&run](std::exception_ptr failure, upstream::ConnectionEnd end) {
        // Runs only if the connection ends within the limit. The result is copied out before end
        // is moved from, so these two lines cannot be swapped.
        run.result = failure ? Result<void, Error>(Err(Error{"exception", {}})) : end.result;
        run.end = std::move(end);
      });
  // Returns as soon as the connection has finished; the full limit is spent only when it hangs.
  io.run_for(limit);
  while (auto received = subscription.try_recv()) {
    // Whatever the subscription reports other than an event is passed over.
    if (auto* item = std::get_if<EventRing::Item>(&*received))
      run.events.push_back(seen_event(**item));
  }
  return run;
}

}  // namespace tarnwell::testing
