#pragma once
// How many more subscribers the process can hold while keeping descriptors for everyone else:
// the relay's reconnection, the HTTP endpoint's scrapers and health probes, the NATS client and
// the cursor file's writes. Local clients alone must not take the last ones.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarnwell {

// Descriptors local clients (IPC subscribers, WebSocket clients) leave free for the rest of the
// service: the relay's reconnection (old and new connection, name resolution), scrapers and
// health probes, the NATS client, the cursor file and its directory.
inline constexpr std::size_t kDescriptorReserve = 32;

// Open descriptors of this process, counted in /proc/self/fd; nullopt when they cannot be
// counted (errno says why: EMFILE when no descriptor is left to open the directory with).
std::optional<std::size_t> open_descriptors();

class DescriptorBudget {
 public:
  // `reserve`: descriptors left free under the soft RLIMIT_NOFILE for the rest of the service.
  explicit DescriptorBudget(std::size_t reserve);

  // Whether one more subscriber still leaves the reserve free, given the subscribers held now.
  // Counting the descriptors costs a walk over them, so it is done only near the limit or when
  // the last count is a second old; far from the limit, subscribers are added to that count.
  bool room_for_one_more(std::size_t subscribers);

  std::size_t limit() const { return limit_; }
  std::size_t reserve() const { return reserve_; }
  // The descriptors open at the last count.
  std::size_t last_count() const { return last_count_; }

 private:
  // Growth of the other parts' descriptors between counts that the estimate allows for.
  static constexpr std::size_t kMargin = 64;

  std::size_t reserve_;
  std::size_t limit_;       // 0 when there is none
  std::size_t others_ = 0;  // open descriptors that were not subscribers, at the last count
  std::size_t last_count_ = 0;
  std::chrono::steady_clock::time_point counted_at_{};
};

}  // namespace tarnwell
