// SIGINT and SIGTERM stop the service cleanly, with status 0 and its one line, whatever it is
// doing: starting, backing off, connected and quiet or streaming, with subscribers reading, gone
// or stalled in a write, with WebSocket clients live, replaying the journal, stalled or halfway
// through their upgrade, and during a scrape. Run under the sanitizers too, where a teardown
// that reaches a destroyed object is reported instead of passing by luck.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "http_client.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"
#include "ws_test_client.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Relay { None, Quiet, Streaming };
enum class Subscribers { Reading, Gone, Stalled };

struct StopCase {
  std::string_view name;
  Relay relay = Relay::None;
  int subscribers = 0;
  Subscribers behaviour = Subscribers::Reading;
  bool scrape = false;
  int signal = SIGTERM;
  bool at_once = false;  // signalled as soon as the process runs, long before it listens
  // WebSocket clients (with a journal): one live and reading, one replaying the journal and one
  // live, both not reading, and one halfway through its upgrade request.
  bool websocket = false;
};

// A scraper that has sent half a request: the endpoint is waiting in the middle of reading it.
int start_scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string_view half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  return fd;
}

// Drains every reading subscriber until stopped.
class Drainer {
 public:
  explicit Drainer(std::vector<int> fds) : fds_(std::move(fds)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Drainer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::vector<pollfd> polled;
    for (int fd : fds_)
      polled.push_back({fd, POLLIN, 0});
    char buffer[65536];
    while (!stop_) {
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (pollfd& p : polled) {
        if (p.revents & (POLLHUP | POLLERR)) p.fd = -1;
        if (p.revents & POLLIN) {
          if (::read(p.fd, buffer, sizeof buffer) <= 0) p.fd = -1;
        }
      }
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void run_case(const StopCase& c) {
  SCOPED_TRACE(std::string(c.name));
  TempDir dir;
  std::optional<ChildProcess> relay;
  std::string upstream = "ws://127.0.0.1:1/xrpc/com.atproto.sync.subscribeRepos";
  if (c.relay != Relay::None) {
    relay.emplace(relay_command(dir.path(), c.relay == Relay::Streaming), dir.path(), "relay");
    upstream = relay_url(*relay);
    ASSERT_FALSE(upstream.empty()) << relay->err();
  }
  const int metrics_port = free_port();
  const fs::path socket = dir / "events.sock";
  write_config(dir / "config.toml", upstream, dir.path(), metrics_port);
  const int ws_port = free_port();
  if (c.websocket) {
    std::ofstream(dir / "config.toml", std::ios::app)
        << "[translator.subscribe]\nbind = \"127.0.0.1:" << ws_port
        << "\"\n[translator.journal]\npath = \"" << (dir / "journal").string() << "\"\n";
  }
  ChildProcess service({kTranslator.string(), "--config", (dir / "config.toml").string()},
                       dir.path(), "service");
  std::vector<int> held;
  std::vector<std::unique_ptr<WsTestClient>> ws_clients;  // their descriptors close with them
  std::optional<Drainer> drainer;
  if (c.at_once) {
    ASSERT_TRUE(poll_until(Clock::now() + kDeadline,
                           [&] {  // Blocking both stop signals is the process's first step in main.
                             return stop_signals_in_mask(service.pid(), "SigBlk");
                           }));
  } else {
    const auto deadline = Clock::now() + kDeadline;
    ASSERT_TRUE(service.wait_for_output("IPC socket listening", deadline)) << service.out();
    ASSERT_TRUE(service.wait_for_output("metrics endpoint listening", deadline)) << service.out();
    if (c.relay != Relay::None) {
      ASSERT_TRUE(service.wait_for_output("upstream upgraded", deadline)) << service.out();
    }
    for (int i = 0; i < c.subscribers; ++i) {
      const int fd = connect_unix(socket, c.behaviour == Subscribers::Stalled);
      ASSERT_GE(fd, 0);
      if (c.behaviour == Subscribers::Gone) {
        ::close(fd);
      } else {
        held.push_back(fd);
      }
    }
    if (c.websocket) {
      ASSERT_TRUE(service.wait_for_output("subscribe endpoint listening", deadline));
      for (const char* target : {"/subscribe", "/subscribe?cursor=1", "/subscribe"}) {
        ws_clients.push_back(std::make_unique<WsTestClient>(ws_port, 4096));
        ASSERT_TRUE(ws_clients.back()->upgrade(target));
      }
      held.push_back(ws_clients.front()->fd());
      ws_clients.push_back(std::make_unique<WsTestClient>(ws_port));
      ws_clients.back()->send_raw("GET /subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    if (c.behaviour == Subscribers::Reading) drainer.emplace(held);
    if (c.scrape) {
      const int fd = start_scrape(metrics_port);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
    }
    // Long enough for subscriptions to be made and, when streaming, for writes to stall.
    std::this_thread::sleep_for(c.relay == Relay::Streaming ? 300ms : 50ms);
  }

  service.signal(c.signal);
  EXPECT_EQ(service.wait_exit(Clock::now() + kDeadline), 0) << service.out() << service.err();
  const std::string line =
      c.signal == SIGINT ? "SIGINT received, shutting down" : "SIGTERM received, shutting down";
  EXPECT_NE(service.out().find(line), std::string::npos) << service.out();
  EXPECT_EQ(service.out().find("task "), std::string::npos) << service.out();
  EXPECT_EQ(service.err(), "");
  drainer.reset();
  for (int fd : held) {
    if (ws_clients.empty() || fd != ws_clients.front()->fd()) ::close(fd);
  }
}

TEST(CleanStop, EveryStateEndsWithStatusZeroAndItsLine) {
  const StopCase cases[] = {
      {"at once, SIGTERM", Relay::None, 0, Subscribers::Reading, false, SIGTERM, true},
      {"at once, SIGINT", Relay::None, 0, Subscribers::Reading, false, SIGINT, true},
      {"backing off", Relay::None, 0, Subscribers::Reading, false, SIGTERM},
      {"backing off, a subscriber, a scrape", Relay::None, 1, Subscribers::Reading, true, SIGINT},
      {"quiet, a subscriber", Relay::Quiet, 1, Subscribers::Reading, false, SIGTERM},
      {"quiet, a subscriber gone", Relay::Quiet, 1, Subscribers::Gone, false, SIGTERM},
      {"quiet, 100 subscribers, a scrape", Relay::Quiet, 100, Subscribers::Reading, true, SIGINT},
      {"streaming", Relay::Streaming, 0, Subscribers::Reading, false, SIGTERM},
      {"streaming, a subscriber", Relay::Streaming, 1, Subscribers::Reading, false, SIGTERM},
      {"streaming, a subscriber gone", Relay::Streaming, 1, Subscribers::Gone, false, SIGINT},
      {"streaming, 100 subscribers", Relay::Streaming, 100, Subscribers::Reading, false, SIGINT},
      {"streaming, 100 stalled, a scrape", Relay::Streaming, 100, Subscribers::Stalled, true,
       SIGTERM},
      {"backing off, WebSocket clients", Relay::None, 0, Subscribers::Reading, false, SIGTERM,
       false, true},
      {"quiet, WebSocket clients", Relay::Quiet, 1, Subscribers::Reading, false, SIGINT, false,
       true},
      {"streaming, WebSocket clients, a scrape", Relay::Streaming, 1, Subscribers::Reading, true,
       SIGTERM, false, true},
  };
  for (const StopCase& c : cases)
    run_case(c);
}

// The cursor file names the last frame taken in once the service is down: a deploy replays
// nothing, even between two periodic flushes.
TEST(CleanStop, WritesTheLastFrameTakenAsTheCursor) {
  TempDir dir;
  ChildProcess relay(relay_command(dir.path(), false), dir.path(), "relay");
  const std::string upstream = relay_url(relay);
  ASSERT_FALSE(upstream.empty()) << relay.err();
  const int metrics_port = free_port();
  std::ofstream(dir / "config.toml")
      << "[translator]\nupstream_url = \"" << upstream << "\"\ncursor_path = \""
      << (dir / "cursor").string() << "\"\ncursor_flush_secs = 3600\nipc_socket_path = \""
      << (dir / "events.sock").string()
      << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port << "\"\n";
  ChildProcess service({kTranslator.string(), "--config", (dir / "config.toml").string()},
                       dir.path(), "service");
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
    return http_request(static_cast<std::uint16_t>(metrics_port), "GET", "/metrics")
               .body.find("tarnwell_translator_cursor_seq 8\n") != std::string::npos;
  })) << service.out();
  EXPECT_FALSE(fs::exists(dir / "cursor")) << "no periodic flush within the hour";
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(Clock::now() + kDeadline), 0) << service.out();
  EXPECT_EQ(read_file(dir / "cursor"), "8\n") << service.out();
}

}  // namespace
}  // namespace tarnwell::testing
