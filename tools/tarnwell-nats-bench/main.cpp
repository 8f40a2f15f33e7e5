// tarnwell-nats-bench: publishes pre-encoded JSON events through the NATS sink as fast as the
// acknowledgements allow, then prints events/s and this process's CPU per million events. It
// writes only into a stream it created itself, never into one that may hold real events.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>
#include <CLI/CLI.hpp>

#include "nats/nats_connection.hpp"
#include "nats/nats_sink.hpp"
#include "nats/nats_subjects.hpp"
#include "sink/intake_gate.hpp"
#include "tarnwell/decode/event.hpp"

namespace {

using tarnwell::nats::NatsSettings;
using Clock = std::chrono::steady_clock;

// Marks the streams this tool made; any other stream may hold a service's real events.
constexpr const char* kBenchDescription = "tarnwell-nats-bench scratch stream";

// User plus system time of the whole process, all threads included, so work done on the NATS
// library's own threads counts too. 2 s and 250,000 us come out as 2.25.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Creates the stream marked as the bench's, or finds one the bench made before; anything else
// is refused with the reason.
std::string claim_stream(const NatsSettings& settings) {
  // The handles start as null because the destroy calls at the end run on every path, including a
  // failed connect.
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  std::string problem;
  const std::string urls = tarnwell::nats::server_list(settings);
  natsOptions* options = nullptr;
  natsOptions_Create(&options);
  // These pointers borrow the text of settings.servers, which outlives the options object.
  std::vector<const char*> servers;
  for (const auto& url : settings.servers)
    servers.push_back(url.c_str());
  natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  // The JetStream context is asked for only once the connection stands; either failure ends in the
  // same message.
  if (natsConnection_Connect(&connection, options) != NATS_OK ||
      natsConnection_JetStream(&js, connection, nullptr) != NATS_OK) {
    problem = "connecting to NATS: " + urls + ": " + nats_GetLastError(nullptr);
  } else {
    jsStreamInfo* info = nullptr;
    const natsStatus found = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, nullptr);
    if (found == NATS_OK) {
      // A stream may have no description, so null is tested before the text is compared. A stream
      // without one counts as somebody else's.
      const char* description = info->Config->Description;
      if (description == nullptr || std::string(description) != kBenchDescription) {
        problem = "stream " + settings.stream +
                  " was not created by tarnwell-nats-bench and may hold real events; name a "
                  "scratch stream with --stream";
      }
      // A stream that is accepted is used as it stands: the settings below, replicas among them,
      // apply only when the stream is created here.
      jsStreamInfo_Destroy(info);
    } else if (found == NATS_NOT_FOUND) {
      // The prefix "bench" becomes "bench.>", which matches subjects with one or more further
      // tokens after the prefix.
      const std::string subject = settings.subject_prefix + ".>";
      const char* subjects[] = {subject.c_str()};
      jsStreamConfig config;
      jsStreamConfig_Init(&config);
      config.Name = settings.stream.c_str();
      config.Description = kBenchDescription;
      config.Subjects = subjects;
      config.SubjectsLen = 1;
      config.Storage = js_FileStorage;
      config.Replicas = static_cast<std::int64_t>(settings.replicas);
      // The duplicate window is in nanoseconds, here 120 s. The 64-bit factor is needed because
      // the product does not fit in 32 bits.
      config.Duplicates = std::int64_t{120} * 1'000'000'000;
      if (js_AddStream(nullptr, js, &config, nullptr, nullptr) != NATS_OK) {
        problem = "creating stream " + settings.stream + ": " + nats_GetLastError(nullptr);
      }
    } else {
      // Only a definite "not found" leads to creating a stream; any other failed lookup leaves
      // open what is there, so it is refused.
      problem = "looking up stream " + settings.stream + ": " + nats_GetLastError(nullptr);
    }
  }
  // Released in the reverse order of dependence: the context uses the connection, so it goes
  // first.
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Publishes pre-encoded events into a scratch NATS stream and reports the rate",
               "tarnwell-nats-bench"};
  NatsSettings settings;
  std::string servers;
  std::uint64_t events = 1'000'000;
  std::uint32_t per_frame = 2;
  std::size_t size = 1024;
  app.add_option("--nats", servers, "server URLs, comma-separated")->required();
  app.add_option("--stream", settings.stream,
                 "a scratch stream: created and marked as the bench's, or one it made before")
      ->required();
  app.add_option("--subject-prefix", settings.subject_prefix,
                 "subject prefix of the scratch stream; keep it apart from a service's")
      ->required();
  app.add_option("--replicas", settings.replicas, "replicas of the stream if created")
      ->capture_default_str();
  app.add_option("--max-in-flight", settings.max_in_flight,
                 "events published and not yet acknowledged, at most")
      ->capture_default_str();
  app.add_option("--events", events, "events to publish in all")->capture_default_str();
  app.add_option("--per-frame", per_frame, "events per relay frame")->capture_default_str();
  app.add_option("--size", size, "bytes per event")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // When no comma is left, find returns npos and min turns it into the length. For "a,b" the
  // pieces start at 0 and 2; then start becomes 4, past the length 3, and the loop ends.
  for (std::size_t start = 0; start <= servers.size();) {
    const std::size_t comma = std::min(servers.find(',', start), servers.size());
    settings.servers.push_back(servers.substr(start, comma - start));
    start = comma + 1;
  }
  // Checked before anything connects, since the prefix goes straight into the stream's wildcard
  // subject. Bad arguments give status 2, failures at run time 1.
  if (!tarnwell::nats::is_valid_stream_name(settings.stream) ||
      !tarnwell::nats::is_literal_subject(settings.subject_prefix)) {
    std::fprintf(stderr, "tarnwell-nats-bench: invalid stream name or subject prefix\n");
    return 2;
  }
  // Has to come before the sink starts: this is what keeps events out of a stream the bench did
  // not make.
  if (const std::string problem = claim_stream(settings); !problem.empty()) {
    std::fprintf(stderr, "tarnwell-nats-bench: %s\n", problem.c_str());
    return 1;
  }

  auto sink = tarnwell::nats::NatsSink::start(
      settings, std::make_shared<tarnwell::sink::IntakeGate>(), 250, 2000);
  if (!sink->wait_until_ready(Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "tarnwell-nats-bench: %s\n", sink->problem().c_str());
    return 1;
  }
  // One event of the requested size, shaped like a commit event.
  std::string text(size > 120 ? size - 120 : 1, 'x');
  tarnwell::decode::EventView view;
  view.did = "did:plc:abcdefghijklmnopqrstuvwx";
  view.time_us = 1;
  view.kind = tarnwell::decode::EventKind::Identity;
  view.identity.emplace();
  view.identity->did = view.did;
  // The filler in this field brings the event to about the requested size: 1024 leaves 904
  // characters after 120 set aside for the rest. The final report prints the real payload size.
  view.identity->time = text;
  // Encoded once, before the clocks start, and repeated in every frame, so the measured time holds
  // no encoding.
  const auto item = tarnwell::sink::make_outbound(view).value();
  const std::vector<tarnwell::sink::EventItem> frame_events(per_frame, item);

  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  // Rounds up to whole frames: 5 events at 2 per frame make 3 frames, so 6 events are published.
  // The report therefore counts frames * per_frame, not the requested number.
  const std::uint64_t frames = (events + per_frame - 1) / per_frame;
  for (std::uint64_t seq = 1; seq <= frames; ++seq) {
    const tarnwell::sink::RelayFrame frame{seq, static_cast<std::int64_t>(seq), frame_events};
    // At the bound: the service's pump waits on the intake gate; a short sleep does here.
    while (!sink->offer(frame))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Settling belongs to the measured time, so the rate covers acknowledged events and not merely
  // offered ones. The five minutes begin after the last offer.
  if (!sink->wait_until_settled(Clock::now() + std::chrono::minutes(5))) {
    std::fprintf(stderr, "tarnwell-nats-bench: acknowledgements did not all arrive\n");
    return 1;
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;
  const auto counters = sink->counters();
  const double total = static_cast<double>(frames * per_frame);
  // CPU is scaled to a million events: 3 s spent on 2,000,000 events prints as 1.50.
  std::printf(
      "events %llu  bytes/event %zu  seconds %.2f  events/s %.0f  cpu s per million events %.2f"
      "  republished %llu\n",
      static_cast<unsigned long long>(frames * per_frame), item->payload().size(), elapsed.count(),
      total / elapsed.count(), cpu / total * 1e6,
      static_cast<unsigned long long>(counters.republished));
  // The sink is finished and destroyed before the library it runs on is closed.
  sink->finish(Clock::now() + std::chrono::seconds(5));
  sink.reset();
  tarnwell::nats::close_nats_library();
  return 0;
}
