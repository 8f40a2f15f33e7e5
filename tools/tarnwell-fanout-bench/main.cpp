// tarnwell-fanout-bench: how fast the IPC server hands events to N subscribers on this machine.
//
//   tarnwell-fanout-bench --subscribers 1,10,100 --rate 2000 --seconds 5 [--corpus F.frames]
//   tarnwell-fanout-bench --subscribers 1 --find-max --rate 20000
//
// Each trial starts a fresh event channel and IPC server on the service's runtime shape (one
// thread per CPU), connects N socket readers on threads of their own and publishes at a fixed
// rate. It reports deliveries per second, CPU seconds per million deliveries (runtime threads
// alone, and the whole process with the readers) and lag notices seen by the readers.

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "event_pool.hpp"
#include "fanout_trial.hpp"

namespace {

using tarnwell::bench::TrialResult;
using tarnwell::bench::TrialSettings;

void print(const TrialSettings& s, const TrialResult& r) {
  const double wall = r.publish_seconds + r.drain_seconds;
  const double millions = static_cast<double>(r.delivered) / 1e6;
  std::printf(
      "subscribers=%d reader_threads=%d rate=%llu published=%llu delivered=%llu deliveries/s=%.0f "
      "events/s/subscriber=%.0f drain_ms=%.0f lag_notices=%llu lost=%llu ipc_lag_counter=%llu "
      "cpu_server_s/M=%.2f cpu_total_s/M=%.2f cpu_publisher_s=%.2f kept_up=%s%s%s\n",
      s.subscribers, s.reader_threads, static_cast<unsigned long long>(s.rate),
      static_cast<unsigned long long>(r.published), static_cast<unsigned long long>(r.delivered),
      wall > 0 ? static_cast<double>(r.delivered) / wall : 0,
      wall > 0 ? static_cast<double>(r.delivered) / wall / s.subscribers : 0,
      r.drain_seconds * 1000, static_cast<unsigned long long>(r.lag_notices),
      static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.lag_counter),
      millions > 0 ? r.cpu_server / millions : 0, millions > 0 ? r.cpu_total / millions : 0,
      r.cpu_publisher, r.kept_up() ? "yes" : "no",
      r.failure.empty() ? "" : " failure=", r.failure.c_str());
  std::fflush(stdout);
}

// Raises the rate by half until a trial falls behind, then halves the interval five times.
void find_max(TrialSettings settings, const std::vector<tarnwell::decode::JetstreamEvent>& pool) {
  std::uint64_t good = 0;
  std::uint64_t bad = 0;
  for (std::uint64_t rate = settings.rate; rate <= 5000000; rate += rate / 2) {
    settings.rate = rate;
    const TrialResult r = run_fanout_trial(settings, pool);
    print(settings, r);
    if (!r.failure.empty()) return;
    if (!r.kept_up()) {
      bad = rate;
      break;
    }
    good = rate;
  }
  for (int step = 0; step < 5 && bad > 0 && bad - good > good / 50; ++step) {
    settings.rate = (good + bad) / 2;
    const TrialResult r = run_fanout_trial(settings, pool);
    print(settings, r);
    (r.kept_up() ? good : bad) = settings.rate;
  }
  std::printf("highest rate kept up: %llu events/s with %d subscriber(s)\n",
              static_cast<unsigned long long>(good), settings.subscribers);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Fan-out benchmark of the tarnwell IPC server", "tarnwell-fanout-bench"};
  std::vector<int> subscriber_counts{1, 10, 100};
  TrialSettings settings;
  std::string corpus;
  std::size_t corpus_frames = 20000;
  bool search = false;
  app.add_option("--subscribers", subscriber_counts, "subscriber counts, one trial each")
      ->delimiter(',');
  app.add_option("--rate", settings.rate, "events/s published (0: as fast as possible)");
  app.add_option("--seconds", settings.seconds, "publishing time per trial");
  app.add_option("--step-ms", settings.step_ms,
                 "with --rate: milliseconds between bursts, each waking the subscribers once "
                 "(the service takes a live stream in in 10 ms bursts)");
  app.add_option("--buffer", settings.broadcast_buffer, "broadcast_buffer of the channel");
  app.add_option("--threads", settings.runtime_threads, "runtime threads (0: one per CPU)");
  app.add_option("--reader-threads", settings.reader_threads,
                 "subscribers share this many epoll threads (0: a blocking thread each)");
  app.add_option("--corpus", corpus, ".frames file whose decoded events are published");
  app.add_option("--corpus-frames", corpus_frames, "frames of the corpus to decode");
  app.add_flag("--find-max", search, "search the highest rate every subscriber keeps up with");
  CLI11_PARSE(app, argc, argv);

  std::vector<tarnwell::decode::JetstreamEvent> pool;
  if (corpus.empty()) {
    pool = tarnwell::bench::synthetic_events();
  } else {
    auto loaded = tarnwell::bench::load_events(corpus, corpus_frames);
    if (!loaded) {
      std::fprintf(stderr, "tarnwell-fanout-bench: %s\n", loaded.error().c_str());
      return 1;
    }
    pool = std::move(loaded).value();
  }
  std::printf("events in pool: %zu\n", pool.size());

  for (int n : subscriber_counts) {
    settings.subscribers = n;
    if (search) {
      find_max(settings, pool);
    } else {
      print(settings, run_fanout_trial(settings, pool));
    }
  }
  return 0;
}
