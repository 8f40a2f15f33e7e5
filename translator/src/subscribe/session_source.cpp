// The source side of a client session: where it starts, and the next batch it is sent, from
// the journal, the hub's history or the live stream. Each step is bounded by what it sends and
// by what it reads, and yields to the other clients between steps.

#include <algorithm>
#include <chrono>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "subscribe/client_session.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::subscribe {
namespace {

using SourceClock = std::chrono::steady_clock;

// A batch: events and bytes past which it is sent. Two pieces per event fill a sendmsg's
// IOV_MAX of 1024; replaying clients take turns a batch at a time.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = std::size_t{512} << 10;
// A replaying client's step reads at most this many events of the journal, and goes on at most
// this long, before the next client's turn: a filter that takes few events costs its reads, not
// everyone's latency.
constexpr std::size_t kStepReadEvents = 16 * 1024;
constexpr std::chrono::milliseconds kStepTime{5};
// Blocks asked of the journal's reader at once: first a batch's worth for a filter that takes
// most events, twice as many each time the step wants more (a filter that takes few), up to 8
// (2,048 events a trip). A trip to the reader's thread costs more than a cached block's events;
// what a client holds while its step waits for the reader is at most these blocks, whatever its
// filter.
constexpr std::size_t kFirstReadAhead = 2;
constexpr std::size_t kMostReadAhead = 8;
// How often a client at the end of the journal looks again while the journal has not yet
// caught up with what the hub's history still holds.
constexpr std::chrono::milliseconds kJournalPoll{20};

}  // namespace

// Where the client starts: a past cursor reads from the journal (or the history) from that time;
// no cursor, or one in the future, joins the live stream now. The future begins past the newest
// time_us stamped, not at the wall clock: after the clock stepped back, stamps stay at their high
// value, and a client resuming at one of them must still get what followed it. With requireHello
// the position is fixed now and nothing is sent before the first options_update.
boost::asio::awaitable<void> ClientSession::start() {
  LiveHub& hub = context_.hub;
  // The hub drained now: its positions are those of the latest events, and events it lost while
  // it had no live client are lost before this one joins, not under it.
  (void)context_.clock.tick();
  const bool past = cursor_ && *cursor_ <= context_.newest_stamp.get();
  if (past) start_time_us_ = *cursor_;
  const auto shortfall = [&](std::optional<std::int64_t> oldest) {
    if (!oldest || *oldest <= *cursor_) return;
    metrics::subscribe_cursor_shortfalls().inc();
    log::debug_limited(log::kSubscribe, "subscribe cursor older than the oldest event kept",
                       {log::i64("cursor", *cursor_), log::i64("oldest", *oldest)});
  };
  if (context_.journal != nullptr) {
    if (past) {
      // Counted as replaying while the search runs on the reader's thread.
      set_mode(Mode::Journal);
      const JournalReader::Start at = co_await context_.journal_reader->start_at(*cursor_);
      shortfall(at.oldest_time_us);
      next_journal_seq_ = at.next_seq;
      co_return;
    }
    next_journal_seq_ = hub.last_journal_seq() + 1;
    live_after_seq_ = hub.last_journal_seq();
    if (paused_) {
      set_mode(Mode::Journal);
    } else {
      join_live();
    }
    co_return;
  }
  if (past) {
    shortfall(hub.oldest_time_us());
    next_index_ = hub.index_at_time(*cursor_);
    set_mode(Mode::History);
    co_return;
  }
  next_index_ = hub.end_index();
  if (paused_) {
    set_mode(Mode::History);
  } else {
    join_live();
  }
}

void ClientSession::join_live() {
  context_.hub.join(*this, filters_, deflate_ == nullptr);
  // The first live client ends the idle hub's long wait; with others the hub ticks already.
  if (context_.hub.members() == 1) context_.clock.hurry();
  settling_ = true;
  set_mode(Mode::Live);
}

void ClientSession::too_slow(std::uint64_t next_index) {
  if (closing_ || ended_) return;
  if (context_.journal == nullptr || next_index < context_.hub.first_index()) {
    fall_behind(close_code::kPolicyViolation, "consumer too slow", "too_slow");
    return;
  }
  // The history holds the same events in the same order as the journal, already in memory.
  next_index_ = next_index;
  log::debug_limited(log::kSubscribe, "subscribe client behind the live stream",
                     {log::u64("from", next_index_)});
  set_mode(Mode::History);
  wake();
}

void ClientSession::events_lost() {
  fall_behind(close_code::kTryAgainLater, "server fell behind; reconnect with a cursor",
              "server_behind");
}

void ClientSession::fall_behind(std::uint16_t code_without_journal,
                                std::string_view reason_without_journal,
                                std::string_view metric_without_journal) {
  context_.hub.leave(*this);
  if (context_.journal == nullptr) {
    close(code_without_journal, reason_without_journal, metric_without_journal);
    return;
  }
  // From the first journaled event not yet sent: the batch being written goes out first.
  metrics::subscribe_journal_catch_ups().inc();
  log::debug_limited(log::kSubscribe, "subscribe client back to the journal",
                     {log::u64("from", next_journal_seq_)});
  set_mode(Mode::Journal);
  wake();
}

// A batch of the journal from the next event, block after block: each run of events the filters
// take goes as one piece of its block's frames (compressed, each event on its own).
boost::asio::awaitable<void> ClientSession::journal_step() {
  std::vector<std::shared_ptr<const JournalBlock>>& blocks = batch_blocks_;
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::size_t read = 0;
  const auto step_end = SourceClock::now() + kStepTime;
  bool at_end = false;
  // Read ahead within this step only: what a step did not use is let go with it.
  std::deque<std::shared_ptr<const JournalBlock>> ahead;
  std::size_t ask = kFirstReadAhead;
  const auto covers = [](const JournalBlock& block, std::uint64_t seq) {
    return block.first_seq() <= seq && seq - block.first_seq() < JournalBlocks::kBlockEvents;
  };
  // Bounded by what is sent and by what is read: a filter that takes nothing must not read the
  // whole journal in one step, holding its blocks and the endpoint's turn.
  while (!at_end && events < kBatchEvents && bytes < kBatchBytes && read < kStepReadEvents &&
         SourceClock::now() < step_end) {
    while (!ahead.empty() && !covers(*ahead.front(), next_journal_seq_))
      ahead.pop_front();
    if (ahead.empty()) {
      auto found = co_await context_.journal_reader->blocks_from(next_journal_seq_, ask);
      if (!found) {
        log::error(log::kSubscribe, "subscribe client cannot read the journal",
                   {log::display("err", found.error().message)});
        close(close_code::kTryAgainLater, "the journal cannot be read", "journal_error");
        writer_.drop_batch();
        blocks.clear();
        co_return;
      }
      ask = std::min(ask * 2, kMostReadAhead);
      ahead.assign(std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    }
    const std::shared_ptr<const JournalBlock> current = std::move(ahead.front());
    ahead.pop_front();
    const JournalBlock& block = *current;
    const std::span<const JournalBlock::Event> held = block.events();
    std::size_t run = held.size();  // the first of the run being taken
    bool pointed_into = false;      // the batch points into the block: it is held until sent
    const auto end_run = [&](std::size_t at) {
      if (run < at) {
        writer_.add_frames(block.frames(run, at));
        pointed_into = true;
      }
      run = held.size();
    };
    std::size_t i = block.find(next_journal_seq_);
    for (;
         i < held.size() && events < kBatchEvents && bytes < kBatchBytes && read < kStepReadEvents;
         ++i, ++read) {
      const JournalBlock::Event& e = held[i];
      if (e.time_us < start_time_us_ ||
          !filters_.passes(e.kind, block.did(e), block.collection(e), e.payload_size)) {
        end_run(i);
        continue;
      }
      ++events;
      bytes += e.payload_size;
      if (deflate_) {
        writer_.add_message(block.payload(e));
      } else if (run == held.size()) {
        run = i;
      }
    }
    end_run(i);
    if (pointed_into) blocks.push_back(current);
    if (i < held.size()) {
      next_journal_seq_ = held[i].journal_seq;
      break;
    }
    at_end = !block.complete();
    // At the end, the block may hold nothing at or past the next event (an empty journal holds
    // nothing at all): the next event stays the next.
    next_journal_seq_ = at_end ? std::max(next_journal_seq_, block.end_seq())
                               : block.first_seq() + JournalBlocks::kBlockEvents;
    if (held.empty() && !at_end) {
      // A stretch the journal no longer holds (its oldest files went): on from its oldest event.
      const auto oldest = co_await context_.journal_reader->first_seq();
      next_journal_seq_ = std::max(next_journal_seq_, oldest.value_or(0));
    }
  }
  // Only the blocks the batch points into wait for the client's socket.
  ahead.clear();
  const bool sent = events == 0 || co_await send_batch(events);
  blocks.clear();
  if (!sent) co_return;
  if (!at_end || mode_ != Mode::Journal || closing_) {
    co_await yield();
    co_return;
  }
  // At the journal's end: join the live stream right after the last event read. The hub is
  // usually ahead of the journal (it gets events before they are written); the events between
  // come from its history.
  const LiveHub& hub = context_.hub;
  const std::uint64_t last_read = next_journal_seq_ - 1;
  if (hub.last_journal_seq() <= last_read) {
    live_after_seq_ = last_read;
    join_live();
    co_return;
  }
  if (const auto index = hub.index_of_journal_seq(last_read + 1)) {
    live_after_seq_ = last_read;
    next_index_ = *index;
    set_mode(Mode::History);
    co_return;
  }
  // The hub no longer holds the next event and the journal does not yet: the journal catches up
  // within its sync interval.
  boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor, kJournalPoll);
  co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> ClientSession::history_step() {
  const LiveHub& hub = context_.hub;
  if (next_index_ < hub.first_index()) {
    fall_behind(close_code::kPolicyViolation, "consumer too slow", "too_slow");
    co_return;
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
  const std::uint64_t end = hub.end_index();
  while (next_index_ < end && events < kBatchEvents && bytes < kBatchBytes) {
    const OutboundEvent& event = *hub.at(next_index_++);
    if (!hub.is_live_event(event)) continue;
    if (const auto seq = event.journal_seq()) {
      if (*seq <= live_after_seq_) continue;
      next_journal_seq_ = *seq + 1;
    }
    if (event.time_us() < start_time_us_ ||
        !filters_.passes(event.kind(), event.did(), event.collection(), event.payload().size())) {
      continue;
    }
    writer_.add_message(event);
    bytes += event.payload().size();
    ++events;
  }
  // Joined before the batch is written: whatever the hub routes from now on follows it.
  if (next_index_ == end) join_live();
  if (events != 0 && !co_await send_batch(events)) co_return;
  if (mode_ == Mode::History) co_await yield();
}

// Sends the stream's entries from the next one: a framed stream's frames in one piece, or each
// event compressed.
boost::asio::awaitable<void> ClientSession::live_step() {
  const LiveHub& hub = context_.hub;
  const LiveStream& live = stream();
  std::uint64_t from = next_entry();
  const std::uint64_t end = live.end_entry();
  if (live.index_of(from) < hub.first_index()) {
    fall_behind(close_code::kPolicyViolation, "consumer too slow", "too_slow");
    co_return;
  }
  // Journal positions and times only grow: past the first entry it takes, it takes them all.
  for (; settling_ && from < end; ++from) {
    const OutboundEvent& event = *hub.at(live.index_of(from));
    const auto seq = event.journal_seq();
    settling_ = (seq && *seq <= live_after_seq_) || event.time_us() < start_time_us_;
    if (!settling_) break;
  }
  std::uint64_t to = from;
  const std::uint64_t start = live.offset_of(from);
  while (to < end && live.offset_of(to) - start < kBatchBytes &&
         (live.framed() || to - from < kBatchEvents)) {
    ++to;
  }
  take(to);
  if (to == from) co_return;
  if (const auto seq = hub.at(live.index_of(to - 1))->journal_seq()) next_journal_seq_ = *seq + 1;
  if (live.framed()) {
    writer_.add_frames(live.frames(from, to));
  } else {
    for (std::uint64_t entry = from; entry < to; ++entry)
      writer_.add_message(*hub.at(live.index_of(entry)));
  }
  co_await send_batch(to - from);
}

}  // namespace tarnwell::subscribe
