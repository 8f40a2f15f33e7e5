// tarnwell-nats-bench: publishes pre-encoded JSON events through the NATS sink as fast as the
// acknowledgements allow, then prints events/s and this process's CPU per million events.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "nats/nats_publisher.hpp"
#include "nats/nats_subjects.hpp"
#include "telemetry/logging.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Publishes pre-encoded events into a NATS stream and reports the rate",
               "tarnwell-nats-bench"};
  tarnwell::nats::NatsSettings settings;
  std::string servers;
  std::uint64_t events = 1'000'000;
  std::uint32_t per_frame = 2;
  std::size_t size = 1024;
  app.add_option("--nats", servers, "server URLs, comma-separated")->required();
  app.add_option("--stream", settings.stream, "the stream's name, created if missing")
      ->capture_default_str();
  app.add_option("--replicas", settings.replicas, "replicas of the stream if created")
      ->capture_default_str();
  app.add_option("--max-in-flight", settings.max_in_flight,
                 "events published and not yet acknowledged, at most")
      ->capture_default_str();
  app.add_option("--events", events, "events to publish in all")->capture_default_str();
  app.add_option("--per-frame", per_frame, "events per relay frame")->capture_default_str();
  app.add_option("--size", size, "bytes per event")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  for (std::size_t start = 0; start <= servers.size();) {
    const std::size_t comma = std::min(servers.find(',', start), servers.size());
    settings.servers.push_back(servers.substr(start, comma - start));
    start = comma + 1;
  }

  auto publisher = tarnwell::nats::NatsPublisher::start(settings, std::nullopt);
  if (!publisher) {
    std::fprintf(stderr, "tarnwell-nats-bench: %s\n", publisher.error().message.c_str());
    return 1;
  }
  // One payload of the requested size, shaped like a commit event.
  std::string payload = R"({"did":"did:plc:abcdefghijklmnopqrstuvwx","kind":"commit","text":")";
  payload.append(size > payload.size() + 2 ? size - payload.size() - 2 : 0, 'x');
  payload += "\"}";
  const std::vector<tarnwell::nats::NatsEvent> frame(
      per_frame, {tarnwell::nats::commit_subject(settings.subject_prefix, "app.bsky.feed.post"),
                  "did:plc:abcdefghijklmnopqrstuvwx", payload});

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t frames = (events + per_frame - 1) / per_frame;
  for (std::uint64_t seq = 1; seq <= frames; ++seq) {
    while ((*publisher)->try_publish_frame(seq, frame) == tarnwell::nats::PublishOutcome::Full) {
      (*publisher)->wait_for_room(std::chrono::seconds(60));
    }
  }
  if (!(*publisher)->flush(std::chrono::minutes(5))) {
    std::fprintf(stderr, "tarnwell-nats-bench: acknowledgements did not all arrive\n");
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;
  const auto counters = (*publisher)->counters();
  const double total = static_cast<double>(frames * per_frame);
  std::printf(
      "events %llu  bytes/event %zu  seconds %.2f  events/s %.0f  cpu s per million events %.2f"
      "  republished %llu\n",
      static_cast<unsigned long long>(frames * per_frame), payload.size(), elapsed.count(),
      total / elapsed.count(), cpu / total * 1e6,
      static_cast<unsigned long long>(counters.republished));
  return 0;
}
