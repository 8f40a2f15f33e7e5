/*
 * Each tick drains the hub, works out the event rate and wakes members, with flushes spaced by how
 * many there are. That rate then sets how long next_delay() lets an idle hub wait.
 */
#include "subscribe/hub_clock.hpp"

#include <algorithm>

namespace tarnwell::subscribe {
namespace {

constexpr std::size_t kClientsPerFlushTick = 30;
constexpr std::size_t kMaxTicksPerFlush = 40;
constexpr std::size_t kEagerBytes = 256 * 1024;

}  // namespace

bool HubClock::tick(Clock::time_point now) {
  const Clock::time_point previous = last_drain_;
  const std::uint64_t drained_before = hub_.drained_total();
  last_drain_ = now;
  if (!hub_.drain()) return false;
  const double seconds = std::chrono::duration<double>(now - previous).count();
  if (seconds > 0 && previous != Clock::time_point{}) {
    events_per_second_ = static_cast<double>(hub_.drained_total() - drained_before) / seconds;
  }
  // 300 members give 10 ticks, a flush about every 100 ms; from 1,200 on it stays at 40.
  const auto ticks =
      std::clamp<std::size_t>(hub_.members() / kClientsPerFlushTick, 1, kMaxTicksPerFlush);
  // Half a tick of slack keeps a slightly early tick from putting the flush off by a whole one.
  const bool flush = now - last_flush_ >= kTick * static_cast<long>(ticks) - kTick / 2;
  if (flush) last_flush_ = now;
  // Woken well before its buffer can fill, whatever the spacing: the smallest buffer allowed is
  // only kEagerBytes.
  hub_.wake_members(flush, std::min(kEagerBytes, hub_.client_buffer_bytes() / 4));
  return true;
}

HubClock::Clock::duration HubClock::next_delay() const {
  if (hub_.members() != 0 || events_per_second_ < 0) return kTick;
  const double room = static_cast<double>(hub_.history_capacity()) / 4;
  if (events_per_second_ * std::chrono::duration<double>(kIdleTick).count() <= room) {
    return kIdleTick;
  }
  // With a capacity of 4,000 and 10,000 events a second, room is 1,000 and the wait 100 ms.
  const auto fill = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(room / events_per_second_));
  return std::clamp<Clock::duration>(fill, kTick, kIdleTick);
}

}  // namespace tarnwell::subscribe
