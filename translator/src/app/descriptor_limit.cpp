/*
 * Lifts the process's soft descriptor limit to the hard one, which needs no privilege, and logs
 * the outcome. A failure is only a warning: the service carries on with the old limit.
 */
#include "app/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "common/os_error.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell {
namespace {

// An unlimited value is logged as the largest 64-bit number.
std::uint64_t shown(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  // Kept because rlim_cur is overwritten next and both log lines need the old value.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // A start-up warning: it reaches standard error when the filter drops it.
    log::write_past_filter(
        log::Level::Warn, log::kMain, "could not raise the descriptor limit",
        {log::display("err", os_error_text(errno)), log::u64("limit", shown(before)),
         log::u64("hard_limit", shown(limit.rlim_max))});
    return;
  }
  log::info(log::kMain, "descriptor limit raised",
            {log::u64("from", shown(before)), log::u64("to", shown(limit.rlim_max))});
}

}  // namespace tarnwell
