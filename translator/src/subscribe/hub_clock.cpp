#include "subscribe/hub_clock.hpp"

#include <algorithm>

namespace tarnwell::subscribe {
namespace {

constexpr std::size_t kClientsPerFlushTick = 30;
constexpr std::size_t kMaxTicksPerFlush = 40;
constexpr std::size_t kEagerBytes = 256 * 1024;

}  // namespace

bool HubClock::tick(Clock::time_point now) {
  last_drain_ = now;
  if (!hub_.drain()) return false;
  const auto ticks =
      std::clamp<std::size_t>(hub_.members() / kClientsPerFlushTick, 1, kMaxTicksPerFlush);
  const bool flush = now - last_flush_ >= kTick * static_cast<long>(ticks) - kTick / 2;
  if (flush) last_flush_ = now;
  // Woken well before its buffer can fill, whatever the spacing: the smallest buffer allowed is
  // only kEagerBytes.
  hub_.wake_members(flush, std::min(kEagerBytes, hub_.client_buffer_bytes() / 4));
  return true;
}

}  // namespace tarnwell::subscribe
