/*
 * Keeps a process-wide list of callbacks behind one mutex and runs them in registration order. The
 * mutex stays locked while they run, so a check must not call add_check, first_problem or problems
 * itself.
 */
#include "telemetry/health_checks.hpp"

#include <mutex>

#include "telemetry/metrics.hpp"

namespace tarnwell::health {
namespace {

std::mutex& checks_mutex() {
  // Built on first use, so registration works even during static initialisation.
  static std::mutex mutex;
  return mutex;
}

std::vector<Check>& checks() {
  static std::vector<Check> registered;
  return registered;
}

}  // namespace

void add_check(Check check) {
  std::lock_guard lock(checks_mutex());
  checks().push_back(std::move(check));
}

std::string first_problem() {
  std::lock_guard lock(checks_mutex());
  for (const Check& check : checks()) {
    if (std::string problem = check(); !problem.empty()) return problem;
  }
  return {};
}

std::vector<std::string> problems() {
  std::vector<std::string> found;
  {
    std::lock_guard lock(checks_mutex());
    for (const Check& check : checks()) {
      if (std::string problem = check(); !problem.empty()) found.push_back(std::move(problem));
    }
  }
  if (metrics::upstream_connected().get() != 1) found.emplace_back("upstream disconnected");
  return found;
}

}  // namespace tarnwell::health
