// The ceiling of reading a stream: a JetStream client that takes the stream's messages as the
// edge does (an ordered push consumer with flow control, from the first message) and does
// nothing with them. Prints messages per second and, given the server's pid, the server's CPU
// per million messages: what any edge is bound by on the same server.
//   tarnwell-stream-drain NATS_URL STREAM MESSAGES [SERVER_PID]

#include <nats/nats.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "nats/free_message.hpp"

namespace {

// utime + stime of a process, in seconds.
double process_cpu_seconds(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), {}};
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  // Fields 3 to 13 (state to cmajflt), then utime and stime.
  std::istringstream fields(stat.substr(after_name + 1));
  std::string skipped;
  for (int field = 3; field <= 13; ++field)
    fields >> skipped;
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tarnwell-stream-drain NATS_URL STREAM MESSAGES [SERVER_PID]\n");
    return 2;
  }
  const long wanted = std::atol(argv[3]);
  const long server = argc > 4 ? std::atol(argv[4]) : 0;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;
  if (natsConnection_ConnectTo(&connection, argv[1]) != NATS_OK ||
      natsConnection_JetStream(&js, connection, nullptr) != NATS_OK) {
    std::fprintf(stderr, "tarnwell-stream-drain: cannot reach %s\n", argv[1]);
    return 1;
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = argv[2];
  options.Ordered = true;
  options.Config.FlowControl = true;
  options.Config.Heartbeat = 2'000'000'000;
  options.Config.DeliverPolicy = js_DeliverAll;
  const auto start = std::chrono::steady_clock::now();
  const double server_before = server != 0 ? process_cpu_seconds(server) : 0;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_SubscribeSync(&subscription, js, ">", nullptr, &options, &code) != NATS_OK) {
    std::fprintf(stderr, "tarnwell-stream-drain: cannot subscribe (%d)\n", static_cast<int>(code));
    return 1;
  }
  natsSubscription_SetPendingLimits(subscription, -1, -1);
  long taken = 0;
  while (taken < wanted) {
    // Taken in runs, as the edge does: waiting on the queue per message would measure the
    // client's thread wake-ups, not the server.
    int queued = 0;
    int bytes = 0;
    natsSubscription_GetPending(subscription, &queued, &bytes);
    if (queued == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    for (int i = 0; i < queued && taken < wanted; ++i) {
      natsMsg* message = nullptr;
      if (natsSubscription_NextMsg(&message, subscription, 5000) != NATS_OK) {
        std::fprintf(stderr, "tarnwell-stream-drain: stream ended after %ld messages\n", taken);
        return 1;
      }
      tarnwell::nats::free_message(message);
      ++taken;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stream drain: %ld messages in %.2f s: %.0f messages/s", taken, seconds,
              static_cast<double>(taken) / seconds);
  if (server != 0) {
    std::printf(", nats-server %.2f CPU s per million messages",
                (process_cpu_seconds(server) - server_before) / static_cast<double>(taken) * 1e6);
  }
  std::printf("\n");
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return 0;
}
