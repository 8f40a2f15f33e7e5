// What the endpoint does with clients that are not well-behaved: malformed or excessive
// requests are refused before the upgrade with a one-line reason, protocol breaches close the
// connection with their code, a silent client is dropped after two missed pings, a thousand
// clients coming and going leave nothing behind, and SIGTERM says goodbye to every client.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "subscribe_service.hpp"
#include "ws_test_client.hpp"

namespace tarnwell::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SubscribeSetup without_journal(std::string extra = "") {
  return {.journal = false, .subscribe_extra = std::move(extra), .sync_interval_ms = 50};
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

std::size_t resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Resident memory of the process's own (not the journal's files, which replays read mapped: those
// pages are the page cache's, shared and given back under pressure).
std::size_t anonymous_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("RssAnon:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 8));
}

// Stops and joins a test's reader thread on every way out of the test, failed assertions too.
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::thread& thread;
  ~StopAndJoin() {
    stop = true;
    thread.join();
  }
};

// The sum of every labelled series of `family` in an exposition.
std::uint64_t all_series(const std::string& exposition, const std::string& family) {
  std::uint64_t sum = 0;
  for (std::size_t at = exposition.find("\n" + family + "{"); at != std::string::npos;
       at = exposition.find("\n" + family + "{", at + 1)) {
    const std::size_t value = exposition.find("} ", at);
    if (value != std::string::npos) sum += std::stoull(exposition.substr(value + 2));
  }
  return sum;
}

TEST_F(SubscribeService, MalformedOrExcessiveRequestsAreRefusedWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(start_translator(without_journal("max_clients = 2")));
  const struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {WsTestClient::upgrade_request("/subscribe?wantedCollections=app..bsky"), 400,
       "wantedCollections: \"app..bsky\" is neither an NSID nor a prefix ending in .* (such as "
       "app.bsky.feed.*)"},
      {WsTestClient::upgrade_request("/subscribe?wantedDids=alice"), 400,
       "wantedDids: \"alice\" is not a DID"},
      {WsTestClient::upgrade_request("/subscribe?cursor=yesterday"), 400,
       "cursor must be a whole number of microseconds since the Unix epoch"},
      {WsTestClient::upgrade_request("/subscribe?maxMessageSizeBytes=-1k"), 400,
       "maxMessageSizeBytes must be a whole number of bytes"},
      {WsTestClient::upgrade_request("/subscribe?requireHello=1"), 400,
       "requireHello must be true or false"},
      {WsTestClient::upgrade_request("/subscribe?compress=true"), 400,
       "compress=true asks for zstd with a dictionary this server does not have; offer the "
       "permessage-deflate extension instead"},
      {WsTestClient::upgrade_request("/subscribe?wantedDids=%zz"), 400,
       "malformed query string (a bad % escape)"},
      {WsTestClient::upgrade_request("/elsewhere"), 404, "not found: subscribe at /subscribe"},
      {"POST /subscribe HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "/subscribe takes GET only"},
      {"GET /subscribe HTTP/1.1\r\nHost: x\r\n\r\n", 426,
       "/subscribe is a WebSocket endpoint: upgrade the connection"},
      {"GET /subscribe HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426, "WebSocket version 13 is required"},
      {"GET /subscribe HTTP/1.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "a WebSocket upgrade needs HTTP/1.1"},
      {"GET /subscribe HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "the request needs one Host header"},
      {"NOT HTTP\r\n\r\n", 400, "malformed HTTP request"},
  };
  for (const auto& c : cases) {
    WsTestClient client(ws_port_);
    ASSERT_TRUE(client.send_raw(c.request));
    std::string head;
    EXPECT_EQ(client.read_response_head(&head), c.status) << c.body;
    EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos) << head;
    EXPECT_EQ(client.read_rest(), c.body + "\n");
  }
  // Unknown parameters are ignored.
  WsTestClient first(ws_port_), second(ws_port_), third(ws_port_);
  ASSERT_TRUE(first.upgrade("/subscribe?unknown=1&wantedCollections=app.bsky.feed.post"));
  ASSERT_TRUE(second.upgrade("/subscribe"));
  // Beyond max_clients: 503 until one leaves.
  ASSERT_TRUE(third.send_raw(WsTestClient::upgrade_request("/subscribe")));
  EXPECT_EQ(third.read_response_head(), 503);
  EXPECT_EQ(third.read_rest(), "too many clients: this server takes 2\n");
  first.send_close(1000);
  ASSERT_TRUE(first.next().has_value());  // the close answered
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 1; }));
  WsTestClient fourth(ws_port_);
  EXPECT_TRUE(fourth.upgrade("/subscribe"));
  const std::string exposition = metrics();
  EXPECT_EQ(metric_of(exposition,
                      "tarnwell_translator_subscribe_refusals_total{reason=\"bad_"
                      "request\"}"),
            10u);
  EXPECT_EQ(metric_of(exposition,
                      "tarnwell_translator_subscribe_refusals_total{reason=\"too_many_"
                      "clients\"}"),
            1u);
}

// Breaches of the protocol close with their codes; what is not an options_update is ignored.
// Text that is not UTF-8 is found across fragments and once inflated too (the client's messages
// here are a deflate stored block: `00`, the length and its complement, the bytes).
TEST_F(SubscribeService, ProtocolBreachesCloseWithTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(start_translator(without_journal()));
  const auto frame = WsTestClient::frame;
  const struct {
    const char* name;
    std::string frame;  // sent after the upgrade
    int code;
    std::string reason;
    bool deflate = false;
  } cases[] = {
      {"unmasked frame", std::string("\x81\x01x", 3), 1002, "client frames must be masked"},
      {"malformed options_update", "", 1008, "options_update: wantedDids: \"alice\" is not a DID"},
      {"over 2 MiB", "", 1009, "message larger than 2097152 bytes"},
      {"text not UTF-8, across fragments", frame(0x01, "ok\xf4") + frame(0x80, "\x90\x80\x80"),
       1007, "invalid UTF-8 in a text message"},
      {"compressed text not UTF-8", frame(0xC1, std::string("\x00\x02\x00\xfd\xff\xc0\xaf", 7)),
       1007, "invalid UTF-8 in a text message", true},
      {"close code 1005", frame(0x88, "\x03\xed"), 1002, "close code 1005 may not be sent"},
      {"close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), 1007,
       "invalid UTF-8 in the close reason"},
  };
  for (const auto& c : cases) {
    WsTestClient client(ws_port_);
    ASSERT_TRUE(client.send_raw(WsTestClient::upgrade_request(
        "/subscribe", c.deflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "")));
    ASSERT_EQ(client.read_response_head(), 101) << c.name;
    if (std::string(c.name) == "malformed options_update") {
      // Ignored first: a binary message, other JSON, text that is not JSON.
      client.send_frame(2, "binary");
      client.send_text(R"({"type":"something_else"})");
      client.send_text("hello");
      client.send_text(R"({"type":"options_update","payload":{"wantedDids":["alice"]}})");
    } else if (std::string(c.name) == "over 2 MiB") {
      client.send_text(std::string((2 << 20) + 1, 'x'));
    } else {
      client.send_raw(c.frame);
    }
    auto message = client.next(seconds(5));
    ASSERT_TRUE(message.has_value()) << c.name;
    EXPECT_EQ(message->opcode, 8) << c.name;
    EXPECT_EQ(message->close_code(), c.code) << c.name;
    EXPECT_EQ(message->close_reason(), c.reason) << c.name;
  }
  EXPECT_EQ(metric("tarnwell_translator_subscribe_messages_ignored_total"), 3u);
}

// A client that answers no ping is dropped after twice ping_secs; one that answers stays.
TEST_F(SubscribeService, SilentClientsAreDroppedAfterTwoPingIntervals) {
  ASSERT_NO_FATAL_FAILURE(start_translator(without_journal("ping_secs = 1")));
  WsTestClient silent(ws_port_), answering(ws_port_);
  ASSERT_TRUE(silent.upgrade("/subscribe"));
  ASSERT_TRUE(answering.upgrade("/subscribe"));
  int pings = 0;
  const auto until = Clock::now() + milliseconds(3500);
  while (Clock::now() < until) {
    auto message = answering.next(milliseconds(200), false);
    if (message && message->opcode == 9) {
      ++pings;
      answering.send_frame(10, message->payload);
    }
  }
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(silent.sees_end(seconds(2)));
  EXPECT_EQ(metric("tarnwell_translator_subscribe_disconnections_total{reason=\"ping_timeout\"}"),
            1u);
  EXPECT_EQ(metric("tarnwell_translator_subscribe_clients"), 1u);
}

// A client that reads nothing at all is let go: as too slow once it leaves its buffer unsent
// (its close frame cannot reach it behind the unread events, and it is dropped after twice
// ping_secs all the same), or before that when its socket has taken nothing for twice ping_secs,
// whatever it sends.
TEST_F(SubscribeService, AClientThatReadsNothingIsLetGoAfterItsClose) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(20000, 3));
  ASSERT_NO_FATAL_FAILURE(
      start_translator(without_journal("max_client_buffer_bytes = 262144\nping_secs = 1")));
  WsTestClient stalled(ws_port_, 4096);
  ASSERT_TRUE(stalled.upgrade("/subscribe"));
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 1; }));
  ASSERT_NO_FATAL_FAILURE(start_relay(8000));
  // Stays connected and reads nothing; its unasked pongs keep it from counting as silent. The
  // server's socket buffer (megabytes, grown by the kernel) fills first: under the sanitizers on
  // a loaded machine that alone can take most of kDeadline.
  EXPECT_TRUE(poll_until(Clock::now() + 2 * kDeadline, [&] {
    stalled.send_frame(10, "");
    const std::string exposition = metrics();
    std::uint64_t let_go = 0;
    // On a machine loaded enough to delay its pongs past twice ping_secs it counts as silent.
    for (const char* reason : {"too_slow", "write_timeout", "ping_timeout"}) {
      let_go += metric_of(exposition, std::string("tarnwell_translator_subscribe_disconnections_"
                                                  "total{reason=\"") +
                                          reason + "\"}");
    }
    return let_go == 1;
  })) << metrics();
  EXPECT_EQ(metric("tarnwell_translator_subscribe_clients"), 0u);
}

// A client that pings flat out and reads nothing: at most one pong waits for it, and once its
// socket has taken nothing for twice ping_secs it is let go, whatever it keeps sending. The
// service's memory stays where it was, and a live client beside it goes on receiving.
TEST_F(SubscribeService, APingFloodThatReadsNothingIsLetGoWithoutGrowingMemory) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(20000, 3));
  ASSERT_NO_FATAL_FAILURE(start_translator(without_journal("ping_secs = 2")));
  const pid_t pid = translator_->pid();
  WsTestClient live(ws_port_);
  ASSERT_TRUE(live.upgrade("/subscribe"));
  // Its filter takes no event: pongs are all it is sent.
  WsTestClient flood(ws_port_, 4096);
  ASSERT_TRUE(flood.upgrade("/subscribe?wantedDids=did:plc:nobodyatall"));
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                         [&] { return metric("tarnwell_translator_subscribe_clients") == 2; }));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> live_events{0};
  std::thread reader([&] {
    while (!stop)
      live_events += live.texts(64, milliseconds(200)).size();
  });
  const StopAndJoin joined{stop, reader};
  // Twenty seconds of events: the live client still gets them once the flood is gone.
  ASSERT_NO_FATAL_FAILURE(start_relay(1000));
  const std::size_t resident_before = resident_kib(pid);
  std::size_t resident_most = resident_before;
  const std::string ping(125, 'p');
  // Pings until the server drops the connection (a send fails).
  bool dropped = false;
  const auto deadline = Clock::now() + 2 * kDeadline;
  while (!dropped && Clock::now() < deadline) {
    for (int i = 0; i < 2000 && !dropped; ++i)
      dropped = !flood.send_frame(9, ping);
    resident_most = std::max(resident_most, resident_kib(pid));
  }
  EXPECT_TRUE(dropped);
  // Counted once the session has ended, just after its connection closed.
  EXPECT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
    return metric("tarnwell_translator_subscribe_disconnections_total{reason=\"write_timeout\"}") >=
           1;
  }));
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory back in quarantine; there its leak check at exit counts.
  EXPECT_LT(resident_most - resident_before, std::size_t{64} << 10) << "KiB";
#endif
  const std::size_t live_after_flood = live_events;
  EXPECT_GT(live_after_flood, 0u);
  // It goes on, or already has every event when the relay ended before the flood did (under the
  // sanitizers on a loaded machine).
  EXPECT_TRUE(
      poll_until(Clock::now() + kDeadline,
                 [&] { return live_events > live_after_flood || live_events >= expected_.size(); }))
      << "the live client goes on: " << live_events << " of " << expected_.size();
}

// A client whose filter takes nothing, replaying the whole journal: each step of its replay reads
// a bounded number of events and yields, and keeps only the blocks it uses, so the service's memory
// stays where it was and a live client beside it never waits a second for its next event.
TEST_F(SubscribeService, ANarrowReplayOfTheWholeJournalNeitherGrowsMemoryNorStallsLiveClients) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kFrames = 30000;
#else
  constexpr int kFrames = 150000;
#endif
  ChildProcess synth({kSynth.string(), "--frames", std::to_string(kFrames), "--seed", "5",
                      "--without-relay-errors", "--out", corpus().string()},
                     dir_.path(), "synth");
  ASSERT_EQ(synth.wait_exit(Clock::now() + seconds(90)), 0) << synth.err();
  ASSERT_NO_FATAL_FAILURE(
      start_translator({.journal = true, .subscribe_extra = "", .sync_interval_ms = 50}));
  const pid_t pid = translator_->pid();
  // The journal takes the corpus as fast as the translator reads it.
  ASSERT_NO_FATAL_FAILURE(start_relay());
  // Done once the journal holds every event emitted and no more come for half a second.
  std::uint64_t emitted_before = 0;
  ASSERT_TRUE(poll_until(Clock::now() + seconds(60), [&] {
    std::this_thread::sleep_for(milliseconds(500));
    const std::string exposition = metrics();
    const std::uint64_t emitted =
        all_series(exposition, "tarnwell_translator_events_emitted_total");
    return emitted > 0 && std::exchange(emitted_before, emitted) == emitted &&
           metric_of(exposition, "tarnwell_translator_journal_events_appended_total") == emitted;
  })) << metrics();
  // Then live traffic: the same frames again, looped at a steady rate.
  relay_.reset();
  relay_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kReplay.string(), corpus().string(), "--bind",
                               "127.0.0.1:" + std::to_string(relay_port_), "--loop", "--rate",
                               "500"},
      dir_.path(), "replay-live");
  ASSERT_TRUE(relay_->wait_for_output("listening on", Clock::now() + kDeadline));

  WsTestClient live(ws_port_);
  ASSERT_TRUE(live.upgrade("/subscribe"));
  ASSERT_FALSE(live.texts(1, seconds(10)).empty()) << "live traffic flows";
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest_gap_ms{0};
  std::thread reader([&] {
    auto last = Clock::now();
    while (!stop) {
      if (live.texts(1, milliseconds(100)).empty()) continue;
      const auto now = Clock::now();
      const auto gap = std::chrono::duration_cast<milliseconds>(now - last).count();
      longest_gap_ms = std::max<std::int64_t>(longest_gap_ms, gap);
      last = now;
    }
  });
  const StopAndJoin joined{stop, reader};
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t resident_before = anonymous_kib(pid);
  std::size_t resident_most = resident_before;

  WsTestClient narrow(ws_port_);
  ASSERT_TRUE(narrow.upgrade("/subscribe?wantedDids=did:plc:nobodyatall&cursor=1"));
  // Replaying until it reaches the live stream, which it then follows (and still takes nothing).
  // Its session counts as replaying from its start; the second is a margin for that start.
  const auto replay_start = Clock::now();
  ASSERT_TRUE(poll_until(Clock::now() + seconds(40), [&] {
    resident_most = std::max(resident_most, anonymous_kib(pid));
    const std::string exposition = metrics();
    return Clock::now() - replay_start > seconds(1) &&
           metric_of(exposition, "tarnwell_translator_subscribe_clients") == 2 &&
           metric_of(exposition, "tarnwell_translator_subscribe_clients_replaying") == 0;
  })) << metrics();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(longest_gap_ms, 1000) << "ms without an event for the live client";
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory back in quarantine; there its leak check at exit counts.
  EXPECT_LT(resident_most - resident_before, std::size_t{32} << 10) << "KiB";
#endif
  EXPECT_TRUE(narrow.connected());
}

// A thousand clients connecting and leaving, some with a close handshake, some by hanging up,
// some halfway through their upgrade: no descriptor is left, and memory does not grow with them.
TEST_F(SubscribeService, ConnectionChurnLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start_translator(without_journal()));
  const pid_t pid = translator_->pid();
  const auto churn = [&](int clients) {
    for (int i = 0; i < clients; ++i) {
      WsTestClient client(ws_port_);
      if (i % 10 == 9) {
        client.send_raw("GET /subscribe?cursor=1 HTTP/1.1\r\nHost: x\r\n");  // and hangs up
        continue;
      }
      ASSERT_TRUE(client.upgrade(i % 3 == 0 ? "/subscribe?wantedCollections=app.bsky.feed.post"
                                            : "/subscribe?cursor=1"));
      if (i % 2 == 0) {
        client.send_close(1000);
        ASSERT_TRUE(client.next(seconds(5)).has_value());
      }
    }
    ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                           [&] { return metric("tarnwell_translator_subscribe_clients") == 0; }));
  };
  ASSERT_NO_FATAL_FAILURE(churn(200));  // the allocator's and the runtime's first growth
  const std::size_t descriptors = open_descriptors(pid);
  [[maybe_unused]] const std::size_t resident = resident_kib(pid);
  ASSERT_NO_FATAL_FAILURE(churn(1000));
  // The half-written requests end with the handshake's time limit at the latest.
  EXPECT_TRUE(
      poll_until(Clock::now() + seconds(15), [&] { return open_descriptors(pid) <= descriptors; }))
      << open_descriptors(pid) << " descriptors, " << descriptors << " before";
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory back in quarantine; there its leak check at exit counts.
  EXPECT_LT(resident_kib(pid), resident + 8 * 1024) << resident << " KiB before";
#endif
  EXPECT_GE(metric("tarnwell_translator_subscribe_disconnections_total{reason=\"client_closed\"}"),
            500u);
}

// A connection that sends nothing is closed when the handshake's time is up.
TEST_F(SubscribeService, AnIdleConnectionIsClosedAfterTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_translator(without_journal()));
  WsTestClient idle(ws_port_);
  const auto start = Clock::now();
  EXPECT_TRUE(idle.sees_end(seconds(13)));
  EXPECT_GE(Clock::now() - start, seconds(9));
  // Counted once the read that the deadline cut short has ended, just after the close.
  EXPECT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
    return metric("tarnwell_translator_subscribe_refusals_total{reason=\"handshake_timeout\"}") ==
           1;
  }));
}

// SIGTERM while one client replays the journal and another is live: each gets 1001 after what
// was already on its way, and the service exits 0.
TEST_F(SubscribeService, SigtermSendsGoingAwayToReplayingAndLiveClients) {
  ASSERT_NO_FATAL_FAILURE(make_corpus(20000, 9));
  ASSERT_NO_FATAL_FAILURE(
      start_translator({.journal = true, .subscribe_extra = "", .sync_interval_ms = 50}));
  ASSERT_NO_FATAL_FAILURE(start_relay());
  ASSERT_TRUE(poll_until(Clock::now() + seconds(60), [&] {
    return metric("tarnwell_translator_journal_events_appended_total") == expected_.size();
  }));
  WsTestClient live(ws_port_), replaying(ws_port_, 4096);
  ASSERT_TRUE(live.upgrade("/subscribe"));
  ASSERT_TRUE(replaying.upgrade("/subscribe?cursor=1"));
  ASSERT_TRUE(replaying.next().has_value());
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
    return metric("tarnwell_translator_subscribe_clients_replaying") == 1;
  }));
  translator_->signal(SIGTERM);
  for (WsTestClient* client : {&live, &replaying}) {
    client->texts(SIZE_MAX, seconds(5));
    ASSERT_TRUE(client->closed.has_value());
    EXPECT_EQ(client->closed->close_code(), 1001);
    EXPECT_EQ(client->closed->close_reason(), "server shutting down");
  }
  EXPECT_EQ(translator_->wait_exit(Clock::now() + kDeadline), 0) << translator_->out();
}

}  // namespace
}  // namespace tarnwell::testing
