#pragma once
// One measured run: a fresh channel and IPC server, N socket subscribers, a paced publisher.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwell/decode/event.hpp"

namespace tarnwell::bench {

struct TrialSettings {
  int subscribers = 1;
  std::uint64_t rate = 2000;  // events/s offered; 0 publishes as fast as possible
  double seconds = 5;
  // At a set rate, events go out in bursts this far apart, each waking the subscribers once: the
  // service takes a live stream in in 10 ms bursts.
  std::uint64_t step_ms = 10;
  std::uint64_t broadcast_buffer = 10000;
  int runtime_threads = 0;  // 0: one per CPU, as the service runs
  int reader_threads = 0;   // 0: one blocking thread per subscriber; else shared epoll threads
};

struct TrialResult {
  std::uint64_t published = 0;
  std::uint64_t delivered = 0;  // frames read, summed over subscribers
  double publish_seconds = 0;   // first send to last send
  double drain_seconds = 0;     // last send to the last subscriber's last frame (or give-up)
  std::uint64_t lag_notices = 0;
  std::uint64_t lost = 0;         // events the subscribers never saw
  std::uint64_t lag_counter = 0;  // rise of events_dropped{reason="ipc_lag"}
  double cpu_server = 0;          // runtime threads: channel receive, encode, socket write
  double cpu_publisher = 0;
  double cpu_total = 0;  // the whole process, subscribers' reads included
  std::string failure;

  bool kept_up() const { return failure.empty() && lost == 0 && drain_seconds <= 0.25; }
};

TrialResult run_fanout_trial(const TrialSettings& settings,
                             const std::vector<decode::JetstreamEvent>& pool);

}  // namespace tarnwell::bench
