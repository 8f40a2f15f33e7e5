// Out of descriptors, the service refuses the clients it cannot hold and goes on serving the
// ones it has; once some leave, it accepts the ones that waited.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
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

TEST(DescriptorLimit, ClientsOverTheLimitWaitAndAreServedOnceOthersLeave) {
  constexpr rlim_t kLimit = 64;
  constexpr int kClients = 80;
  TempDir dir;
  ChildProcess relay(relay_command(dir.path(), /*streaming=*/true), dir.path(), "relay");
  const std::string upstream = relay_url(relay);
  ASSERT_FALSE(upstream.empty()) << relay.err();
  write_config(dir / "config.toml", upstream, dir.path(), free_port());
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
  ASSERT_TRUE(service.wait_for_output("accept error: Too many open files (os error 24)",
                                      Clock::now() + kDeadline))
      << service.out();
  // Everyone the service could accept is streaming; the rest wait in the listen queue.
  const std::vector<int> first = served(clients, std::chrono::milliseconds(1000));
  ASSERT_GT(first.size(), 0u);
  ASSERT_LT(first.size(), clients.size());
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

}  // namespace
}  // namespace tarnwell::testing
