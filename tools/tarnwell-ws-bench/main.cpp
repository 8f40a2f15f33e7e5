// tarnwell-ws-bench: loads a running translator's subscribe endpoint with many clients (and,
// for comparison in the same minutes, its IPC socket), and reports what they receive: events per
// second, bytes per event as on the wire, and with --server-pid the server's CPU meanwhile.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "load_clients.hpp"

namespace {

using tarnwell::wsbench::Counts;
using tarnwell::wsbench::LoadClients;

// CPU seconds of a process, and of its threads named `thread_name`, from /proc.
struct Cpu {
  double process = 0;
  double thread = 0;
};

// Sums user and system time from a /proc stat file; one that cannot be read gives 0.
double ticks_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself hold spaces or ')', so fields are counted
  // only from the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The first field after the name is number 3, the state; user time is field 14 and system time
  // field 15, both in clock ticks. At 100 ticks per second, 250 + 50 ticks make 3.0 seconds.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Cpu cpu_of(int pid, const std::string& thread_name) {
  Cpu cpu;
  // Without a process id the result is all zeros, so main can take its snapshots unconditionally.
  if (pid <= 0) return cpu;
  const std::string base = "/proc/" + std::to_string(pid);
  cpu.process = ticks_of(base + "/stat");
  // With the error code, a task directory that cannot be opened gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    // The kernel keeps at most 15 characters of a thread's name, so a longer thread_name would
    // never match.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == thread_name) cpu.thread += ticks_of((task.path() / "stat").string());
  }
  return cpu;
}

// Raises the soft limit to the hard one, since each client holds a descriptor. A failure is
// ignored here; running out shows up later as a socket error.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Escapes only the wildcard, so "app.bsky.*" becomes "app.bsky.%2A"; other characters go into the
// request as given.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*') {
      out += "%2A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Loads a translator's subscribe endpoint (and its IPC socket) with many clients",
               "tarnwell-ws-bench"};
  std::string url = "ws://127.0.0.1:6008/subscribe";
  int clients = 1;
  std::vector<std::string> collections;
  std::optional<std::int64_t> cursor;
  bool deflate = false;
  std::string ipc;
  int ipc_clients = 0;
  double seconds = 10;
  double warmup = 2;
  // Zero selects the timed window; any other value selects the replay measurement.
  std::uint64_t events = 0;
  int server_pid = 0;
  app.add_option("--url", url, "the endpoint: ws://IPv4:port/subscribe")->capture_default_str();
  app.add_option("--clients", clients, "WebSocket clients")->capture_default_str();
  app.add_option("--collection", collections,
                 "client i wants the collection i modulo the list (repeat; none: all events)");
  app.add_option("--cursor", cursor, "every client's cursor (microseconds since the epoch)");
  app.add_flag("--deflate", deflate, "offer permessage-deflate");
  app.add_option("--ipc", ipc, "also read the IPC socket at this path...");
  app.add_option("--ipc-clients", ipc_clients, "...with this many subscribers");
  app.add_option("--seconds", seconds, "the measured window")->capture_default_str();
  app.add_option("--warmup", warmup, "seconds read before the window")->capture_default_str();
  app.add_option("--events", events,
                 "replay: each client reads this many events; the time until all have them is "
                 "measured (no warm-up)");
  app.add_option("--server-pid", server_pid, "report this process's CPU during the window");
  CLI11_PARSE(app, argc, argv);
  // Has to come before the first connection is opened.
  raise_descriptor_limit();

  const std::string prefix = "ws://";
  const std::size_t slash = url.find('/', prefix.size());
  const std::string authority = url.substr(prefix.size(), slash - prefix.size());
  const std::string host = authority.substr(0, authority.rfind(':'));
  const int port = std::stoi(authority.substr(authority.rfind(':') + 1));
  const std::string path = slash == std::string::npos ? "/subscribe" : url.substr(slash);

  LoadClients load;
  // The clients connect one after another, and a failure ends the program, so a measurement never
  // runs with fewer connections than requested.
  for (int i = 0; i < clients; ++i) {
    std::string target = path;
    char separator = target.find('?') == std::string::npos ? '?' : '&';
    if (!collections.empty()) {
      // The literal is wrapped in a std::string because adding a char to a plain literal would be
      // pointer arithmetic. With two collections, clients 0 and 2 get the first and clients 1 and
      // 3 the second.
      target += separator + std::string("wantedCollections=") +
                escaped(collections[static_cast<std::size_t>(i) % collections.size()]);
      separator = '&';
    }
    if (cursor) target += separator + std::string("cursor=") + std::to_string(*cursor);
    if (auto error = load.add_websocket(host, port, target, deflate)) {
      std::fprintf(stderr, "tarnwell-ws-bench: client %d: %s\n", i, error->c_str());
      return 1;
    }
  }
  for (int i = 0; i < ipc_clients; ++i) {
    if (auto error = load.add_ipc(ipc)) {
      std::fprintf(stderr, "tarnwell-ws-bench: %s\n", error->c_str());
      return 1;
    }
  }

  if (events != 0) {
    const auto start = std::chrono::steady_clock::now();
    const Cpu before = cpu_of(server_pid, "subscribe");
    // An hour is the upper bound. Clients that close count as done, and others may read past the
    // target while waiting, so the total printed below is the count received, not clients times
    // events.
    load.run_for(3600, events);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Cpu after = cpu_of(server_pid, "subscribe");
    const Counts total = load.websocket_counts();
    // For 10 clients and 1,000,000 events in 4 s this shows 250,000 events/s in total and 25,000
    // per client. IPC events are not part of these figures.
    std::printf(
        "replay: %d clients, %llu events in %.2f s: %.0f events/s in total, %.0f per "
        "client\n",
        clients, static_cast<unsigned long long>(total.events), elapsed,
        static_cast<double>(total.events) / elapsed,
        static_cast<double>(total.events) / elapsed / clients);
    if (server_pid > 0) {
      std::printf("server: %.2f CPU s (subscribe thread %.2f)\n", after.process - before.process,
                  after.thread - before.thread);
    }
    return 0;
  }

  // Events read here are counted too; the snapshots taken next are what keep the warm-up out of
  // the results.
  load.run_for(warmup);
  const Counts ws_before = load.websocket_counts();
  const Counts ipc_before = load.ipc_counts();
  // The CPU snapshots sit directly around the timed run, so they cover nearly the same span as the
  // elapsed time they are divided by.
  const Cpu cpu_before = cpu_of(server_pid, "subscribe");
  const auto start = std::chrono::steady_clock::now();
  load.run_for(seconds);
  // The time is measured rather than taken from the option, because the loop can overrun its
  // deadline by a wait or by the reads in progress.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Cpu cpu_after = cpu_of(server_pid, "subscribe");
  const Counts ws = load.websocket_counts();
  const Counts ipc_now = load.ipc_counts();
  // The counters only grow, so the unsigned subtraction cannot wrap.
  const double ws_events = static_cast<double>(ws.events - ws_before.events);
  const double ws_bytes = static_cast<double>(ws.bytes - ws_before.bytes);
  // Bytes per event spread frame headers and control frames over the text messages, and print as 0
  // when none arrived. The closed figure covers the time since connecting, warm-up included.
  std::printf(
      "websocket: %d clients%s, %.0f deliveries/s, %.1f bytes/event on the wire, %zu "
      "closed\n",
      clients, deflate ? " (permessage-deflate offered)" : "", ws_events / elapsed,
      ws_events > 0 ? ws_bytes / ws_events : 0.0, load.closed());
  if (ipc_clients > 0) {
    const double ipc_events = static_cast<double>(ipc_now.events - ipc_before.events);
    std::printf("ipc: %d subscribers, %.0f deliveries/s\n", ipc_clients, ipc_events / elapsed);
  }
  if (server_pid > 0) {
    // CPU seconds over elapsed seconds: 1.5 s in a 10 s window is 15% of a core, and a process
    // with several busy threads can exceed 100%.
    const double process = cpu_after.process - cpu_before.process;
    const double thread = cpu_after.thread - cpu_before.thread;
    std::printf("server: %.1f%% of a core, subscribe thread %.1f%% of a core",
                100 * process / elapsed, 100 * thread / elapsed);
    // Skipped without deliveries to avoid dividing by zero. Half a CPU second over 1,000,000
    // WebSocket deliveries prints 0.50 us; IPC deliveries are not in the divisor.
    if (ws_events > 0)
      std::printf(", %.2f us of the subscribe thread per delivery", thread * 1e6 / ws_events);
    std::printf("\n");
  }
  return 0;
}
