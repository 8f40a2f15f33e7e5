// Near its descriptor limit, the service leaves the clients it cannot hold in the listen queue and
// goes on serving the ones it has, the relay (which keeps reconnecting) and the HTTP endpoint;
// once some clients leave, it accepts the ones that waited.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "http_client.hpp"
#include "live_service.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

// Clients of `fds` that have data to read within `wait`.
std::vector<int> served(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> polled;
  for (int fd : fds)
    polled.push_back({fd, POLLIN, 0});
  ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
  std::vector<int> ready;
  for (const pollfd& p : polled)
    if (p.revents & POLLIN) ready.push_back(p.fd);
  return ready;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(DescriptorLimit, LocalClientsLeaveDescriptorsForTheRelayAndTheEndpoint) {
  // Soft and hard alike: the service cannot raise it.
  constexpr rlim_t kLimit = 64;
  constexpr int kClients = 80;
  TempDir dir;
  // A relay that closes every connection after a quarter of a second: each reconnection needs a
  // descriptor while the clients hold the rest.
  std::vector<std::string> relay_args = relay_command(dir.path(), /*streaming=*/true);
  relay_args.insert(relay_args.end(), {"--close-after", "5000"});
  ChildProcess relay(relay_args, dir.path(), "relay");
  const std::string upstream = relay_url(relay);
  ASSERT_FALSE(upstream.empty()) << relay.err();
  const int port = free_port();
  write_config(dir / "config.toml", upstream, dir.path(), port);
  ChildProcess service({kTranslator.string(), "--config", (dir / "config.toml").string()},
                       dir.path(), "service", [] {
                         const rlimit limit{kLimit, kLimit};
                         ::setrlimit(RLIMIT_NOFILE, &limit);
                       });
  ASSERT_TRUE(service.wait_for_output("upstream upgraded", Clock::now() + kDeadline))
      << service.out();

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_unix(dir / "events.sock", false);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  ASSERT_TRUE(service.wait_for_output("IPC accepts paused", Clock::now() + kDeadline))
      << service.out();
  // Everyone the service accepted is streaming; the rest wait in the listen queue.
  const std::vector<int> first = served(clients, std::chrono::milliseconds(1000));
  ASSERT_GT(first.size(), 0u);
  ASSERT_LT(first.size(), clients.size());

  // The relay connection comes back again and again, and scrapers and probes are answered.
  const std::size_t upgrades = count_of(service.out(), "upstream upgraded");
  EXPECT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
    return count_of(service.out(), "upstream upgraded") >= upgrades + 2;
  })) << service.out();
  for (const char* path : {"/health", "/metrics"}) {
    const HttpReply reply = http_request(static_cast<std::uint16_t>(port), "GET", path);
    EXPECT_NE(reply.status, 0) << path << " unanswered";
  }
  EXPECT_EQ(service.out().find("Too many open files"), std::string::npos) << service.out();

  std::vector<int> waiting;
  for (int fd : clients)
    if (std::find(first.begin(), first.end(), fd) == first.end()) waiting.push_back(fd);
  for (int fd : first)
    ::close(fd);
  const std::size_t expected = std::min(waiting.size(), first.size());
  std::vector<int> later;
  poll_until(Clock::now() + kDeadline, [&] {
    later = served(waiting, std::chrono::milliseconds(100));
    return later.size() >= expected;
  });
  EXPECT_GE(later.size(), expected) << "clients that waited are accepted once others leave";
  for (int fd : waiting)
    ::close(fd);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(Clock::now() + kDeadline), 0) << service.out() << service.err();
}

// Each subscriber holds a descriptor; the soft limit (1024 by default) is a leftover of select(2).
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  TempDir dir;
  write_config(dir / "config.toml", "ws://127.0.0.1:1/xrpc/sub", dir.path(), free_port());
  ChildProcess service({kTranslator.string(), "--config", (dir / "config.toml").string()},
                       dir.path(), "service", [] {
                         const rlimit limit{64, 256};
                         ::setrlimit(RLIMIT_NOFILE, &limit);
                       });
  ASSERT_TRUE(
      service.wait_for_output("descriptor limit raised from=64 to=256\n", Clock::now() + kDeadline))
      << service.out();
  EXPECT_TRUE(std::regex_search(read_file("/proc/" + std::to_string(service.pid()) + "/limits"),
                                std::regex("Max open files +256 +256 ")));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(Clock::now() + kDeadline), 0) << service.out() << service.err();
}

}  // namespace
}  // namespace tarnwell::testing
