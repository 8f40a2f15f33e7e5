#include "journal/journal_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "common/utf8_lossy.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::journal {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Taken and not yet written, at most: past either bound intake waits for the writer.
constexpr std::size_t kMaxQueuedEvents = 65536;
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLongestRetry{5000};
constexpr milliseconds kGaugeInterval{1000};

// One event on its way: the shared bytes it views, and the record made of them.
struct Pending {
  sink::EventItem item;
  Append append;
};

}  // namespace

struct JournalSink::State {
  JournalSettings settings;
  std::shared_ptr<sink::IntakeGate> gate;
  std::unique_ptr<JournalStore> store;

  // The frame pump's thread alone.
  std::uint64_t next_seq = 1;
  std::optional<std::int64_t> newest_relay_seq;  // of the newest frame journaled
  bool replaying = false;                        // the relay sends again what the journal holds
  std::optional<std::int64_t> replay_previous;
  std::vector<Pending> burst;
  std::size_t burst_bytes = 0;

  mutable std::mutex mu;
  mutable std::condition_variable work;     // for the writer
  mutable std::condition_variable changed;  // durability, for finish() and tests
  std::deque<std::vector<Pending>> queue;
  std::size_t queued_events = 0;
  std::size_t queued_bytes = 0;
  // (position, its last journal seq) of the frames with events not yet durable, oldest first.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> frames;
  std::uint64_t taken_position = 0;
  std::uint64_t taken_seq = 0;   // the newest journal seq taken
  std::uint64_t synced_seq = 0;  // every event up to it is durable
  std::optional<std::string> failing;
  bool sync_requested = false;  // someone waits for durability: sync without waiting the interval
  bool waiting_for_room = false;
  bool intake_closed = false;
  bool stopping = false;

  bool full_locked() const {
    return queued_events >= kMaxQueuedEvents || queued_bytes >= kMaxQueuedBytes;
  }
};

namespace {

using State = JournalSink::State;

// Runs `operation` until it succeeds (true) or the stop comes (false). The first failure of an
// episode is logged and holds intake; the success that ends it says so and lets intake go on.
template <class Operation>
bool until_done(State& st, const Operation& operation) {
  milliseconds delay = kFirstRetry;
  for (;;) {
    auto done = operation();
    if (done) {
      bool recovered = false;
      {
        std::lock_guard lock(st.mu);
        if (st.failing) {
          st.failing.reset();
          recovered = true;
        }
      }
      if (recovered) {
        log::info(log::kJournal, "journal writes again; intake resumes",
                  {log::display("path", utf8_lossy(st.settings.path.native()))});
        st.gate->open();
      }
      return true;
    }
    metrics::journal_write_failures().inc();
    {
      std::lock_guard lock(st.mu);
      if (!st.failing) {
        log::error(log::kJournal, "journal write failed; intake waits",
                   {log::display("err", done.error().message),
                    log::display("path", utf8_lossy(st.settings.path.native()))});
      }
      st.failing = done.error().message;
    }
    {
      std::unique_lock lock(st.mu);
      if (st.work.wait_for(lock, delay, [&] { return st.stopping; })) return false;
    }
    delay = std::min(delay * 2, kLongestRetry);
    // Leaves RocksDB's error state once the cause is gone; until then the next try fails again.
    (void)st.store->resume();
  }
}

void run_writer(const std::shared_ptr<State>& state) {
  State& st = *state;
  const milliseconds interval(st.settings.sync_interval_ms);
  auto next_sync = Clock::now() + interval;
  auto next_gauges = Clock::now();
  std::uint64_t written_seq = 0;
  {
    std::lock_guard lock(st.mu);
    written_seq = st.synced_seq;
  }
  for (;;) {
    std::deque<std::vector<Pending>> batches;
    bool stopping = false;
    {
      std::unique_lock lock(st.mu);
      st.work.wait_until(lock, std::min(next_sync, next_gauges), [&] {
        return st.stopping || st.sync_requested || !st.queue.empty();
      });
      batches.swap(st.queue);
      stopping = st.stopping;
      if (std::exchange(st.sync_requested, false)) next_sync = Clock::now();
    }
    if (!batches.empty()) {
      std::vector<Append> appends;
      std::size_t bytes = 0;
      for (const auto& batch : batches) {
        for (const Pending& pending : batch) {
          appends.push_back(pending.append);
          bytes += pending.append.record.payload.size();
        }
      }
      if (!until_done(st, [&] { return st.store->append(appends); })) return;
      written_seq = appends.back().journal_seq;
      metrics::journal_events_appended().inc(appends.size());
      bool room = false;
      {
        std::lock_guard lock(st.mu);
        st.queued_events -= appends.size();
        st.queued_bytes -= std::min(st.queued_bytes, bytes);
        if (st.waiting_for_room && !st.full_locked()) {
          st.waiting_for_room = false;
          room = true;
        }
      }
      if (room) st.gate->open();
    }
    const auto now = Clock::now();
    if (now >= next_sync || stopping) {
      next_sync = now + interval;
      std::uint64_t synced = 0;
      {
        std::lock_guard lock(st.mu);
        synced = st.synced_seq;
      }
      if (written_seq > synced) {
        if (!until_done(st, [&] { return st.store->sync(); })) return;
        std::lock_guard lock(st.mu);
        st.synced_seq = written_seq;
        while (!st.frames.empty() && st.frames.front().second <= written_seq)
          st.frames.pop_front();
      }
      st.changed.notify_all();
    }
    if (now >= next_gauges) {
      next_gauges = now + kGaugeInterval;
      if (const auto oldest = st.store->oldest_time_us()) {
        metrics::journal_oldest_event_timestamp_seconds().set(*oldest / 1'000'000);
      }
      std::lock_guard lock(st.mu);
      metrics::journal_events_pending().set(
          static_cast<std::int64_t>(st.taken_seq - st.synced_seq));
    }
    if (stopping) {
      std::lock_guard lock(st.mu);
      if (st.queue.empty() && st.synced_seq == st.taken_seq) return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<JournalSink>, Error> JournalSink::open(
    const JournalSettings& settings, std::shared_ptr<sink::IntakeGate> gate) {
  StoreOptions options;
  options.path = settings.path;
  options.max_age_secs = settings.max_age_secs;
  options.max_bytes = settings.max_bytes;
  options.write_ahead_log = settings.write_ahead_log;
  auto store = JournalStore::open_writer(options);
  if (!store) return Err(Error{std::move(store).error().message, {}});
  std::unique_ptr<JournalSink> sink(new JournalSink);
  auto state = std::make_shared<State>();
  state->settings = settings;
  state->gate = std::move(gate);
  state->store = std::move(store).value();
  if (const auto tail = state->store->tail()) {
    state->next_seq = tail->journal_seq + 1;
    state->newest_relay_seq = tail->relay_seq;
    state->taken_seq = tail->journal_seq;
    state->synced_seq = tail->journal_seq;
    sink->newest_time_us_ = tail->time_us;
  }
  metrics::journal_bytes().compute_with([weak = std::weak_ptr<State>(state)] {
    const auto alive = weak.lock();
    return alive ? static_cast<std::int64_t>(alive->store->bytes_on_disk()) : std::int64_t{0};
  });
  log::info(log::kJournal, "journal open",
            {log::display("path", utf8_lossy(settings.path.native())),
             log::u64("next_seq", state->next_seq),
             log::u64("bytes", state->store->bytes_on_disk())});
  sink->state_ = state;
  sink->thread_ = std::thread([state] { run_writer(state); });
  return sink;
}

JournalSink::~JournalSink() {
  stop_thread();
}

void JournalSink::stop_thread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_all();
  thread_.join();
}

void JournalSink::connection_starting(std::optional<std::int64_t> cursor) {
  State& st = *state_;
  // The relay sends the frames after the cursor; those up to the newest the journal holds are in
  // it already.
  st.replaying = cursor && st.newest_relay_seq && *cursor < *st.newest_relay_seq;
  st.replay_previous = cursor;
}

bool JournalSink::offer(const sink::RelayFrame& frame) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.intake_closed) return false;
    if (st.failing || st.full_locked() || st.queued_events + st.burst.size() >= kMaxQueuedEvents) {
      st.waiting_for_room = true;
      return false;
    }
  }
  if (st.replaying && frame.seq) {
    // Still the replay while the frames come in order up to the newest one journaled; any other
    // frame ends it (the relay went on past it, or its numbering restarted lower).
    if (*frame.seq > *st.replay_previous && *frame.seq <= *st.newest_relay_seq) {
      st.replay_previous = frame.seq;
      std::lock_guard lock(st.mu);
      st.taken_position = frame.position;
      return true;
    }
    st.replaying = false;
  }
  std::uint64_t last_seq = 0;
  for (const sink::EventItem& item : frame.events) {
    last_seq = st.next_seq++;
    item->set_journal_seq(last_seq);
    const RecordView record{item->kind(),         item->time_us(), frame.seq.value_or(0),
                            item->did(),          item->collection(), item->payload()};
    st.burst.push_back({item, {last_seq, record}});
    st.burst_bytes += item->payload().size();
  }
  if (frame.seq && !frame.events.empty()) st.newest_relay_seq = frame.seq;
  std::lock_guard lock(st.mu);
  st.taken_position = frame.position;
  if (last_seq != 0) {
    st.frames.emplace_back(frame.position, last_seq);
    st.taken_seq = last_seq;
  }
  return true;
}

void JournalSink::end_burst() {
  State& st = *state_;
  if (st.burst.empty()) return;
  {
    std::lock_guard lock(st.mu);
    st.queued_events += st.burst.size();
    st.queued_bytes += st.burst_bytes;
    st.queue.push_back(std::exchange(st.burst, {}));
  }
  st.burst_bytes = 0;
  st.work.notify_one();
}

bool JournalSink::accepting() const {
  std::lock_guard lock(state_->mu);
  return !state_->intake_closed && !state_->failing && !state_->full_locked();
}

std::uint64_t JournalSink::durable_position() const {
  std::lock_guard lock(state_->mu);
  return state_->frames.empty() ? state_->taken_position : state_->frames.front().first - 1;
}

std::string JournalSink::problem() const {
  std::lock_guard lock(state_->mu);
  if (state_->failing) return "journal writes failing: " + *state_->failing;
  return {};
}

void JournalSink::finish(Clock::time_point deadline) {
  State& st = *state_;
  bool durable = false;
  // The pump hands its burst over before it waits for anything, so nothing is left in it here.
  {
    std::unique_lock lock(st.mu);
    st.intake_closed = true;
  }
  {
    std::unique_lock lock(st.mu);
    st.sync_requested = true;
    st.work.notify_one();
    durable = st.changed.wait_until(
        lock, deadline, [&] { return st.queue.empty() && st.synced_seq == st.taken_seq; });
  }
  if (!durable) {
    log::warn(log::kJournal, "journal not synced at stop; the relay sends the rest again",
              {log::display("path", utf8_lossy(st.settings.path.native()))});
  }
  stop_thread();
}

const JournalStore& JournalSink::store() const {
  return *state_->store;
}

bool JournalSink::wait_until_durable(Clock::time_point deadline) const {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  st.sync_requested = true;
  st.work.notify_one();
  return st.changed.wait_until(lock, deadline,
                               [&] { return st.queue.empty() && st.synced_seq == st.taken_seq; });
}

}  // namespace tarnwell::journal
