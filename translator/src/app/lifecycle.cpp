#include "app/lifecycle.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/command_line.hpp"
#include "app/config/config_check.hpp"
#include "app/descriptor_limit.hpp"
#include "app/error_report.hpp"
#include "app/pipeline.hpp"
#include "app/systemd_notify.hpp"
#include "app/task_wait.hpp"
#include "common/utf8_lossy.hpp"
#include "fanout/event_ring.hpp"
#include "fanout/ipc_server.hpp"
#include "nats/nats_sink.hpp"
#include "subscribe/subscribe_endpoint.hpp"
#include "telemetry/http_endpoint.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/supervisor.hpp"
#include "upstream/tls.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;

constexpr int kStartupFailed = 1;
constexpr int kTaskFailed = 1;
// A clean stop finishes within this, whatever a sink's server does; past it the process leaves
// without waiting further (the cursor file then keeps its last value, which is safe).
constexpr std::chrono::seconds kStopBound{10};
// The sinks' part of it; the rest is for the runtimes and the client libraries to wind down.
constexpr std::chrono::seconds kSinksStopBound{8};
// WebSocket clients have this long to take their close frames before they are dropped.
constexpr std::chrono::seconds kClientsStopBound{2};

// Ends the process if the stop outlasts kStopBound.
void start_stop_watchdog(int status) {
  std::thread([status] {
    std::this_thread::sleep_for(kStopBound);
    static constexpr char kLine[] =
        "tarnwell-translator: the stop took longer than 10 s; exiting without waiting further\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(status);
  }).detach();
}

asio::awaitable<int> async_main(int argc, char** argv, asio::any_io_executor upstream_executor) {
  if (auto tls = tls::install_client_parameters(); !tls) {
    print_error_report(tls.error());
    co_return kStartupFailed;
  }

  auto args = parse_command_line(argc, argv);
  if (!args) co_return args.error();

  if (args->check_config) co_return run_config_check(args->config);

  auto loaded = load_checked_config(args->config);
  if (!loaded) {
    print_error_report(loaded.error());
    co_return kStartupFailed;
  }
  const Config config = std::move(loaded->config);

  if (auto installed = log::install(config.logging); !installed) {
    print_error_report(installed.error());
    co_return kStartupFailed;
  }
  const Translator& translator = config.translator;
  log::info(log::kMain, "tarnwell-translator starting",
            {log::display("upstream", config.follow ? "stream " + config.follow->stream
                                                    : translator.upstream_url),
             log::display("ipc", utf8_lossy(translator.ipc_socket_path.native()))});
  log_config_warnings(loaded->warnings);
  raise_descriptor_limit();
  metrics::register_all();

  auto channel = EventRing::create(translator.broadcast_buffer);
  if (!channel) {
    print_error_report(Error{channel.error(), {}});
    co_return kStartupFailed;
  }
  const EventRing::Sender sender = std::move(channel).value();

  // Each task gets its own copies; the order of spawning is the order of the wait.
  TaskWait wait(co_await asio::this_coro::executor);
  auto built = Pipeline::build(config, sender);
  if (!built) {
    print_error_report(built.error());
    co_return kStartupFailed;
  }
  const std::shared_ptr<Pipeline> pipeline = std::move(built).value();
  // Subscribed to the channel before the upstream sends anything: clients that join from a past
  // moment find every event since the start.
  std::unique_ptr<subscribe::SubscribeEndpoint> subscribe_endpoint;
  if (config.subscribe) {
    subscribe_endpoint = std::make_unique<subscribe::SubscribeEndpoint>(
        *config.subscribe, sender,
        pipeline->journal() != nullptr ? &pipeline->journal()->store() : nullptr,
        pipeline->newest_stamp());
  }
  wait.spawn("upstream", pipeline->run_upstream(translator), upstream_executor);
  // The upstream connects rather than listens: the service is ready once every listener is.
  const auto on_listening = systemd::ready_once_listening(subscribe_endpoint ? 3 : 2);
  wait.spawn("ipc_server", run_ipc_server(translator.ipc_socket_path, sender,
                                          {translator.ipc_socket_mode, on_listening}));
  wait.spawn("metrics", serve_metrics(translator.metrics.bind, on_listening));
  if (subscribe_endpoint) {
    wait.spawn("subscribe", subscribe_endpoint->run(on_listening), subscribe_endpoint->executor());
  }

  if (auto listening = wait.listen_sigterm(); !listening) {
    print_error_report(listening.error());
    co_return kStartupFailed;
  }
  const bool ended_well = co_await wait.wait();
  // A supervisor that restarts on failure must see a task's failure as one.
  const int status = ended_well ? 0 : kTaskFailed;
  systemd::notify_stopping();
  start_stop_watchdog(status);
  // Clients are told first (1001), while the sinks still run; the journal they read outlives them.
  if (subscribe_endpoint) {
    subscribe_endpoint->stop(std::chrono::steady_clock::now() + kClientsStopBound);
  }
  pipeline->stop(upstream_executor, std::chrono::steady_clock::now() + kSinksStopBound);
  co_return status;
}

[[noreturn]] void runtime_failed() {
  std::fputs("Failed building the Runtime\n", stderr);
  std::abort();
}

}  // namespace

void log_task_end(std::string_view task, const TaskOutcome& outcome) {
  switch (outcome.kind) {
    case TaskOutcome::Kind::Returned:
      log::info(log::kMain, "task returned Ok", {log::str("task", task)});
      break;
    case TaskOutcome::Kind::Failed:
      log::write_fields(
          log::Level::Error, log::kMain, "task exited with error",
          log::with_subjects({log::str("task", task), log::display("err", outcome.err)},
                             outcome.about));
      break;
    case TaskOutcome::Kind::Abnormal:
      log::error(log::kMain, "task panicked or was cancelled",
                 {log::str("task", task), log::display("err", outcome.err)});
      break;
  }
}

int run_service(int argc, char** argv) {
  // The upstream task has a thread and a runtime of its own: every frame is then received,
  // decoded and published on one thread without a hand-off. On a shared pool each frame woke
  // the other worker, and those wake-ups cost several times the decoding at live rate.
  const unsigned pool_threads = std::max(1u, std::thread::hardware_concurrency() - 1);
  std::unique_ptr<asio::io_context> upstream_runtime;
  std::unique_ptr<asio::io_context> runtime;
  try {
    upstream_runtime = std::make_unique<asio::io_context>(1);
    runtime = std::make_unique<asio::io_context>(static_cast<int>(pool_threads));
  } catch (const std::exception&) {
    runtime_failed();
  }
  // Keeps the upstream thread running until the service ends, whatever its task is doing.
  auto upstream_work = asio::make_work_guard(*upstream_runtime);

  int status = kStartupFailed;
  asio::co_spawn(*runtime, async_main(argc, argv, upstream_runtime->get_executor()),
                 [&](std::exception_ptr failure, int result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       print_error_report(Error{error.what(), {}});
                     } catch (...) {
                       print_error_report(Error{"unknown failure during start-up", {}});
                     }
                   } else {
                     status = result;
                   }
                   // The listeners are gone with the wait; a second signal while the runtime
                   // winds down must not turn a clean exit into a kill.
                   std::signal(SIGINT, SIG_IGN);
                   std::signal(SIGTERM, SIG_IGN);
                   // Tasks still running are cancelled where they wait when the runtimes go.
                   upstream_work.reset();
                   upstream_runtime->stop();
                   runtime->stop();
                 });

  std::vector<std::thread> workers;
  try {
    // Named, so that top and perf tell the frame pump's thread from the rest.
    workers.emplace_back([&upstream_runtime] {
      ::pthread_setname_np(::pthread_self(), "upstream");
      upstream_runtime->run();
    });
    for (unsigned i = 0; i < pool_threads; ++i)
      workers.emplace_back([&runtime] { runtime->run(); });
  } catch (const std::system_error&) {
    runtime_failed();
  }
  for (std::thread& worker : workers)
    worker.join();
  // The upstream task's frames go first: dropping its sender posts wake-ups to subscribers,
  // whose executors belong to the pool.
  upstream_runtime.reset();
  runtime.reset();
  // The sinks are gone with the runtimes' tasks; no client library thread may outlive main.
  nats::close_nats_library();
  return status;
}

}  // namespace tarnwell
