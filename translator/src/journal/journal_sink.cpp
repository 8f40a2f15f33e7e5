#include "journal/journal_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "common/backoff.hpp"
#include "common/utf8_lossy.hpp"
#include "common/wall_clock.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::journal {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Taken and not yet encoded by the writer, at most: past either bound intake waits for it. Small
// on purpose: events waiting here hold their memory, and a pump far ahead of the writer would
// encode every new event into memory never touched before (a page fault a page, costly on a
// virtual machine).
constexpr std::size_t kMaxQueuedEvents = 16384;
constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
constexpr std::size_t kWakeEvents = 2048;
constexpr std::size_t kWakeBytes = std::size_t{1} << 20;
constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLongestRetry{5000};
constexpr milliseconds kMaintenanceInterval{10'000};
// A file is written once this much has gathered, even before the sync interval is over (while
// catching up): table files of a few tens of megabytes read and merge well.
constexpr std::size_t kFileBytes = std::size_t{32} << 20;

// One event on its way to the writer, which encodes it and lets the shared bytes go at once:
// events held for a whole file would make the pump encode every new event into fresh memory.
struct Pending {
  sink::EventItem item;
  std::int64_t relay_seq = 0;  // the frame's; 0 for a frame without one
};

}  // namespace

struct JournalSink::State : sink::BackgroundState {
  using BackgroundState::BackgroundState;

  JournalSettings settings;
  std::unique_ptr<JournalStore> store;

  // The frame pump's thread alone.
  std::unique_ptr<sink::JournalNumbering> numbering;
  std::vector<Pending> burst;  // keeps its capacity
  std::size_t burst_bytes = 0;

  // Under mu. `changed` tells finish() and tests of durability.
  std::vector<Pending> queue;  // swapped with the writer's, so that both keep their capacity
  std::size_t queued_bytes = 0;
  // (position, its last journal seq) of the frames with events not yet durable, oldest first.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> frames;
  std::uint64_t taken_position = 0;
  std::uint64_t taken_seq = 0;   // the newest journal seq taken
  std::uint64_t synced_seq = 0;  // every event up to it is durable
  // Files: the encoder fills one while the flusher writes the other.
  struct File {
    std::string values;
    std::vector<std::size_t> ends;
    std::uint64_t first_seq = 0;
  };
  File files[2];
  File* flushing = nullptr;  // handed to the flusher, not yet written
  bool flusher_done = false;
  std::optional<std::string> failing;
  bool sync_requested = false;  // someone waits for durability: sync without waiting the interval

  bool full_locked() const {
    return queue.size() >= kMaxQueuedEvents || queued_bytes >= kMaxQueuedBytes;
  }
};

namespace {

using State = JournalSink::State;

// Runs `operation` until it succeeds (true) or the stop comes (false). The first failure of an
// episode is logged and holds intake; the success that ends it says so and lets intake go on.
template <class Operation>
bool until_done(State& st, const Operation& operation) {
  Backoff backoff(kFirstRetry, kLongestRetry);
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
    if (!st.pause(backoff.delay())) return false;
    backoff.failed();
    // Leaves RocksDB's error state once the cause is gone; until then the next try fails again.
    (void)st.store->resume();
  }
}

// Writes each file the encoder hands over, and keeps the journal within its limits. The durable
// point moves with each file written.
void run_flusher(const std::shared_ptr<State>& state) {
  State& st = *state;
  // However it ends (the stop while writes fail, too), the encoder must not wait for it.
  struct Done {
    State& st;
    ~Done() {
      {
        std::lock_guard lock(st.mu);
        st.flusher_done = true;
      }
      st.work.notify_all();
    }
  } done{st};
  auto next_maintenance = Clock::now();
  for (;;) {
    State::File* file = nullptr;
    {
      std::unique_lock lock(st.mu);
      st.changed.wait_until(lock, next_maintenance,
                            [&] { return st.flushing != nullptr || st.flusher_done; });
      file = st.flushing;
      if (file == nullptr && st.flusher_done) return;
    }
    if (file != nullptr) {
      // A failed file leaves nothing behind: the same events are written again, whole.
      const EncodedEvents events{file->first_seq, file->values, file->ends};
      if (!until_done(st, [&] { return st.store->write(events); })) return;
      metrics::journal_events_appended().inc(file->ends.size());
      // Within the size limit after every file: while catching up, files come several a second.
      if (auto kept = st.store->keep_size(); !kept) {
        log::warn(log::kJournal, "journal retention failed",
                  {log::display("err", kept.error().message)});
      }
      const std::uint64_t written = file->first_seq + file->ends.size() - 1;
      file->values.clear();
      file->ends.clear();
      {
        std::lock_guard lock(st.mu);
        st.synced_seq = written;
        while (!st.frames.empty() && st.frames.front().second <= written)
          st.frames.pop_front();
        st.flushing = nullptr;
        metrics::journal_events_pending().set(
            static_cast<std::int64_t>(st.taken_seq - st.synced_seq));
      }
      st.changed.notify_all();
      st.work.notify_all();
    }
    if (Clock::now() >= next_maintenance) {
      next_maintenance = Clock::now() + kMaintenanceInterval;
      // Retention is not the events' safety: a failure waits for the next round.
      if (auto kept = st.store->keep_age(wall_clock_us()); !kept) {
        log::warn(log::kJournal, "journal retention failed",
                  {log::display("err", kept.error().message)});
        (void)st.store->resume();
      }
      if (const auto oldest = st.store->oldest_time_us(); oldest && *oldest) {
        metrics::journal_oldest_event_timestamp_seconds().set(**oldest / 1'000'000);
      }
    }
  }
}

// Encodes what the pump hands over into the file being gathered, and hands the file to the
// flusher once per sync interval (sooner when a file's worth has gathered). Encoding is a copy:
// the pump's events are let go at once, and it never waits on the disk unless a whole file is
// written while the next one has filled.
void run_encoder(const std::shared_ptr<State>& state) {
  State& st = *state;
  const milliseconds interval(st.settings.sync_interval_ms);
  auto next_sync = Clock::now() + interval;
  std::vector<Pending> taken;
  State::File* current = &st.files[0];
  for (State::File& file : st.files) {
    // Touched once now, so that gathering a file never waits on fresh pages.
    file.values.resize(kFileBytes + (std::size_t{1} << 20));
    file.values.clear();
  }
  // Hands the gathered file to the flusher and goes on with the other; false once the flusher
  // is gone. One file in flight at a time, so that files land in order; waiting here holds
  // intake.
  const auto hand_over = [&] {
    std::unique_lock lock(st.mu);
    st.work.wait(lock, [&] { return st.flushing == nullptr || st.flusher_done; });
    if (st.flusher_done) return false;
    st.flushing = current;
    current = current == &st.files[0] ? &st.files[1] : &st.files[0];
    lock.unlock();
    st.changed.notify_all();
    return true;
  };
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(st.mu);
      st.work.wait_until(lock, next_sync,
                         [&] { return st.stopping || st.sync_requested || !st.queue.empty(); });
      taken.swap(st.queue);
      st.queued_bytes = 0;
      const bool room = !taken.empty() && st.take_room_news_locked();
      stopping = st.stopping;
      if (std::exchange(st.sync_requested, false)) next_sync = Clock::now();
      lock.unlock();
      if (room) st.gate->open();
    }
    for (const Pending& pending : taken) {
      const sink::OutboundEvent& event = *pending.item;
      if (current->ends.empty()) current->first_seq = *event.journal_seq();
      encode_value({event.kind(), event.time_us(), pending.relay_seq, event.did(),
                    event.collection(), event.payload()},
                   current->values);
      current->ends.push_back(current->values.size());
      // Within the memory touched at the start: a file grown past it would be copied whole into
      // fresh pages, a page fault a page.
      if (current->values.size() >= kFileBytes && !hand_over()) return;
    }
    taken.clear();
    const auto now = Clock::now();
    const bool due = now >= next_sync || stopping;
    if (due && !current->ends.empty() && !hand_over()) return;
    if (now >= next_sync) next_sync = now + interval;
    if (stopping && current->ends.empty()) {
      std::unique_lock lock(st.mu);
      st.work.wait(lock, [&] { return st.flushing == nullptr || st.flusher_done; });
      st.flusher_done = true;
      lock.unlock();
      st.changed.notify_all();
      return;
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
  options.lz4 = settings.compression == JournalCompression::Lz4;
  options.catch_up_lz4 = settings.catch_up_compression == JournalCompression::Lz4;
  auto store = JournalStore::open_writer(options);
  if (!store) return Err(Error{std::move(store).error().message, {}});
  std::unique_ptr<JournalSink> sink(new JournalSink);
  auto state = std::make_shared<State>(std::move(gate));
  state->settings = settings;
  state->store = std::move(store).value();
  // A newest event that cannot be read stops the start: taken for an empty journal, the
  // numbering would begin again at 1.
  auto newest = state->store->tail();
  if (!newest) return Err(Error{std::move(newest).error().message, {}});
  std::uint64_t next_seq = 1;
  std::optional<std::int64_t> newest_relay_seq;
  if (const auto& tail = *newest) {
    next_seq = tail->journal_seq + 1;
    newest_relay_seq = tail->relay_seq;
    state->taken_seq = tail->journal_seq;
    state->synced_seq = tail->journal_seq;
    sink->newest_time_us_ = tail->time_us;
  }
  state->numbering = std::make_unique<sink::JournalNumbering>(next_seq, newest_relay_seq);
  metrics::journal_bytes().compute_with([weak = std::weak_ptr<State>(state)] {
    const auto alive = weak.lock();
    return alive ? static_cast<std::int64_t>(alive->store->bytes_on_disk()) : std::int64_t{0};
  });
  log::info(log::kJournal, "journal open",
            {log::display("path", utf8_lossy(settings.path.native())),
             log::u64("next_seq", next_seq), log::u64("bytes", state->store->bytes_on_disk())});
  sink->state_ = state;
  sink->threads_.start(state, "journal-encode", [](const std::shared_ptr<State>& encoding) {
    run_encoder(encoding);
    // However the encoder ended, the flusher has nothing more coming.
    {
      std::lock_guard lock(encoding->mu);
      encoding->flusher_done = true;
    }
    encoding->changed.notify_all();
  });
  sink->threads_.start(state, "journal-flush", run_flusher);
  return sink;
}

JournalSink::~JournalSink() {
  stop_thread();
}

void JournalSink::stop_thread() {
  // The encoder hands over its last file, or gives up, and the flusher ends after it.
  threads_.stop(*state_);
}

void JournalSink::connection_starting(std::optional<std::int64_t> cursor) {
  state_->numbering->connection_starting(cursor);
}

sink::JournalNumbering& JournalSink::numbering() {
  return *state_->numbering;
}

bool JournalSink::offer(const sink::RelayFrame& frame) {
  State& st = *state_;
  // The events were numbered as they were made; a replay of what the journal holds was not.
  // They join the burst first, and leave it again if the frame is refused: one lock a frame.
  const std::size_t burst_before = st.burst.size();
  const std::size_t burst_bytes_before = st.burst_bytes;
  std::uint64_t last_seq = 0;
  for (const sink::EventItem& item : frame.events) {
    const auto seq = item->journal_seq();
    if (!seq) continue;
    last_seq = *seq;
    st.burst.push_back({item, frame.seq.value_or(0)});
    st.burst_bytes += item->payload().size();
  }
  {
    std::lock_guard lock(st.mu);
    const bool refused = st.intake_closed || st.failing || st.full_locked() ||
                         st.queue.size() + burst_before >= kMaxQueuedEvents;
    if (!refused) {
      st.taken_position = frame.position;
      if (last_seq != 0) {
        st.frames.emplace_back(frame.position, last_seq);
        st.taken_seq = last_seq;
      }
      return true;
    }
    if (!st.intake_closed) st.refused_for_room_locked();
  }
  st.burst.resize(burst_before);
  st.burst_bytes = burst_bytes_before;
  return false;
}

void JournalSink::end_burst() {
  State& st = *state_;
  if (st.burst.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(st.mu);
    st.queued_bytes += st.burst_bytes;
    st.queue.insert(st.queue.end(), std::make_move_iterator(st.burst.begin()),
                    std::make_move_iterator(st.burst.end()));
    // At live rate the encoder takes a whole sync interval's events in one wake-up; it is woken
    // sooner only while events pour in, before they pile up.
    wake = st.queue.size() >= kWakeEvents || st.queued_bytes >= kWakeBytes;
  }
  st.burst.clear();
  st.burst_bytes = 0;
  if (wake) st.work.notify_one();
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
