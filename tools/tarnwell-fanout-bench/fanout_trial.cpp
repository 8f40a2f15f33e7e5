/*
 * Runs one fan-out trial inside a single process: an event ring, an IPC server on its own runtime
 * threads, socket subscribers, and a publisher on the calling thread. Each event carries its
 * publish index in time_us, from which the subscribers work out what they missed. The order
 * matters: the server starts, the subscribers connect and each reads a probe, and only then are
 * the baselines taken and the real events sent. CPU and lag figures are differences between
 * readings before and after.
 */
#include "fanout_trial.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fanout/event_ring.hpp"
#include "fanout/ipc_server.hpp"
#include "subscriber_reader.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const timespec& t) {
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Gives 0 when the clock cannot be read. The thread must not have been joined yet, or its handle
// is no longer valid.
double thread_cpu(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return seconds_of(t);
}

// User plus system time of all threads together: 2.5 s of user and 0.25 s of system time give
// 2.75.
double process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Threads that all run one io_context. The work guard keeps run() from returning while nothing is
// queued, so the threads can start before the server is spawned.
class Runtime {
 public:
  explicit Runtime(int threads) : guard_(boost::asio::make_work_guard(context)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "runtime");
        context.run();
      });
  }
  ~Runtime() {
    guard_.reset();
    // Makes run() return even if handlers are still pending, so the joins below do not wait for
    // the server coroutine to finish by itself.
    context.stop();
    for (auto& t : threads_)
      t.join();
  }
  double cpu() {
    double sum = 0;
    for (auto& t : threads_)
      sum += thread_cpu(t.native_handle());
    return sum;
  }
  // Declared ahead of guard_, because members are initialised in this order and the guard is made
  // from the context.
  boost::asio::io_context context;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The event as the frame pump would hand it to the channel, numbered through its time_us:
// encoded once, for every subscriber.
EventRing::Item numbered(const decode::JetstreamEvent& event, std::int64_t index) {
  decode::EventView view = decode::view_of(event);
  // Changes only the view, so the pool's event can be sent again under another index.
  view.time_us = index;
  return make_outbound(view).value();
}

// Publishes probes until every subscriber has read one: from then on each of them is sure to
// receive every event.
std::string await_subscriptions(EventRing::Sender& sender, const SubscriberPool& pool,
                                const decode::JetstreamEvent& probe) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (Clock::now() > deadline) return "subscribers never received a probe";
    // A negative index marks a probe: readers note that they saw it and leave their counters
    // alone, so the first real event is still expected at 0.
    sender.send(numbered(probe, -1));
    bool all = true;
    for (const auto& s : pool.subscribers())
      all = all && s->saw_probe();
    if (all) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sends `total` events in bursts `step_ms` apart; returns the count sent. Like the frame pump,
// it wakes the subscribers once per burst, not once per event.
std::uint64_t publish(EventRing::Sender& sender, const std::vector<decode::JetstreamEvent>& pool,
                      std::uint64_t rate, std::uint64_t total, double seconds,
                      std::uint64_t step_ms) {
  // A step of 0 ms is raised to 1 ms, which also keeps the division by step_us below defined.
  const std::uint64_t step_us = std::max<std::uint64_t>(1, step_ms) * 1000;
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  if (rate == 0) {
    // Unpaced mode ignores `total` and runs for the given time. The clock is checked and the
    // subscribers are woken once per 64 events, which keeps that cost out of the single send.
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      for (int burst = 0; burst < 64; ++burst, ++sent)
        sender.send_without_waking(
            numbered(pool[sent % pool.size()], static_cast<std::int64_t>(sent)));
      sender.wake_waiting();
    }
    return sent;
  }
  while (sent < total) {
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // Counted from the start and not from the last burst, so a late wake-up is made good by a
    // bigger burst. At 2000 events/s, 10.5 ms in, 21 + 1 = 22 events are due; the extra one lets
    // the first event go out at once.
    const auto due =
        std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed.count() * rate) + 1);
    for (; sent < due; ++sent)
      sender.send_without_waking(
          numbered(pool[sent % pool.size()], static_cast<std::int64_t>(sent)));
    sender.wake_waiting();
    // Wake at the next whole step after the moment the next event falls due.
    const std::uint64_t due_us = sent * 1000000 / rate;
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds((due_us / step_us + 1) * step_us));
  }
  return sent;
}

// Waits until every subscriber has read event `last`, or a subscriber has stopped moving for a
// while (it lost the end of the stream to lag, or fell too far behind to matter).
void wait_drained(const SubscriberPool& pool, std::int64_t last) {
  const auto give_up_after = std::chrono::seconds(3);
  std::uint64_t seen = 0;
  auto moved_at = Clock::now();
  for (;;) {
    bool done = true;
    std::uint64_t frames = 0;
    for (const auto& r : pool.subscribers()) {
      done = done && r->last_index() >= last;
      // Summed over the pool, so a frame read by any one subscriber restarts the three seconds.
      frames += r->frames();
    }
    if (done) return;
    if (frames != seen) {
      seen = frames;
      moved_at = Clock::now();
    } else if (Clock::now() - moved_at > give_up_after) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

// Errors come back in `failure`. If one arises before publishing, the figures keep their zeros.
TrialResult run_fanout_trial(const TrialSettings& settings,
                             const std::vector<decode::JetstreamEvent>& pool) {
  TrialResult result;
  // mkdtemp writes the chosen name over the Xs, so this has to be a writable array.
  char dir_template[] = "/tmp/tarnwell-fanout-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    result.failure = "cannot create a temporary directory";
    return result;
  }
  const std::filesystem::path dir = dir_template;
  const auto path = dir / "ipc.sock";
  {
    auto created = EventRing::create(settings.broadcast_buffer);
    if (!created) {
      result.failure = created.error();
      return result;
    }
    EventRing::Sender sender = std::move(created).value();
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one
    // thread.
    const int threads = settings.runtime_threads > 0
                            ? settings.runtime_threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Declared after the sender and before the subscribers. Locals go in reverse order, so the
    // readers stop first, then the runtime threads are joined, and the sender goes last.
    Runtime runtime(threads);
    auto server = boost::asio::co_spawn(runtime.context, run_ipc_server(path, sender),
                                        boost::asio::use_future);
    SubscriberPool subscribers(path, settings.subscribers, settings.reader_threads);
    result.failure = subscribers.failure();
    if (result.failure.empty()) {
      result.failure = await_subscriptions(sender, subscribers, pool.front());
    }
    // If the server has already ended with an error, that is the cause to report in place of the
    // subscribers' complaint. The zero wait only polls, and get() is called only once it cannot
    // block.
    if (!result.failure.empty() &&
        server.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      TaskResult ended = server.get();
      if (!ended) result.failure = "IPC server: " + ended.error().message;
    }

    if (result.failure.empty()) {
      auto& lag = metrics::events_dropped().with("ipc_lag");
      const std::uint64_t lag_before = lag.get();
      // Taken after every subscriber has read a probe, so connecting and probing stay out of the
      // CPU figures.
      const double server_before = runtime.cpu();
      const double total_before = process_cpu();
      const double publisher_before = thread_cpu(pthread_self());

      // A rate of 2000 over 5 s plans 10,000 events. At rate 0 this is 0 and publish() goes by the
      // time instead.
      const std::uint64_t planned =
          static_cast<std::uint64_t>(static_cast<double>(settings.rate) * settings.seconds);
      const auto start = Clock::now();
      result.published =
          publish(sender, pool, settings.rate, planned, settings.seconds, settings.step_ms);
      const auto published_at = Clock::now();
      // Read before wait_drained, whose polling runs on this same thread and is not publishing
      // work.
      result.cpu_publisher = thread_cpu(pthread_self()) - publisher_before;
      // Indexes start at 0, so after 10,000 events the last is 9999. If nothing was published this
      // is -1, which each subscriber starts with, and the wait ends at once.
      wait_drained(subscribers, static_cast<std::int64_t>(result.published) - 1);
      const auto drained_at = Clock::now();

      // Read after the drain, so that the work of delivering the backlog is included.
      result.cpu_server = runtime.cpu() - server_before;
      result.cpu_total = process_cpu() - total_before;
      result.lag_counter = lag.get() - lag_before;
      result.publish_seconds = std::chrono::duration<double>(published_at - start).count();
      result.drain_seconds = std::chrono::duration<double>(drained_at - published_at).count();
      for (const auto& r : subscribers.subscribers()) {
        result.delivered += r->frames();
        result.lag_notices += r->gaps();
        // Events never read at the end count as lost too: the subscriber did not keep up.
        const auto missing_tail = static_cast<std::int64_t>(result.published) - 1 - r->last_index();
        // With 10,000 published and 9989 read last, 9999 - 9989 = 10 events are added to those
        // lost in gaps.
        result.lost +=
            r->lost() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, missing_tail));
      }
    }
    // Has to come before failure() is read again: stop() joins the readers and only then collects
    // their messages.
    subscribers.stop();
    if (result.failure.empty()) result.failure = subscribers.failure();
  }
  // The block above has closed, so the readers and runtime threads are gone before the socket's
  // directory is removed.
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace tarnwell::bench
