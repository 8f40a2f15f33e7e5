#include "telemetry/status_facts.hpp"

#include <mutex>

namespace tarnwell::status {
namespace {

// Set when the program's static objects are made, before main: close enough to its start.
const std::chrono::steady_clock::time_point kStarted = std::chrono::steady_clock::now();

struct Facts {
  std::mutex mutex;
  std::string subscribe_address;
};

Facts& facts() {
  static Facts instance;
  return instance;
}

}  // namespace

void note_subscribe_address(std::string address) {
  std::lock_guard lock(facts().mutex);
  facts().subscribe_address = std::move(address);
}

std::string subscribe_address() {
  std::lock_guard lock(facts().mutex);
  return facts().subscribe_address;
}

std::chrono::steady_clock::duration uptime() {
  return std::chrono::steady_clock::now() - kStarted;
}

}  // namespace tarnwell::status
