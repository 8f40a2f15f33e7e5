#include "subscribe/client_session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/gathered_write.hpp"
#include "subscribe/options_update.hpp"
#include "subscribe/refusal_log.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::subscribe {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A batch: events and bytes past which it is sent. Two pieces per event fill a sendmsg's
// IOV_MAX of 1024; replaying clients take turns a batch at a time.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = std::size_t{512} << 10;
// A replaying client's step reads at most this many events of the journal, and goes on at most
// this long, before the next client's turn: a filter that takes few events costs its reads, not
// everyone's latency.
constexpr std::size_t kStepReadEvents = 16 * 1024;
constexpr std::chrono::milliseconds kStepTime{5};
// How often a client at the end of the journal looks again while the journal has not yet
// caught up with what the hub's history still holds.
constexpr std::chrono::milliseconds kJournalPoll{20};
// The largest message a client may send (an options_update with 10,000 DIDs fits easily).
constexpr std::size_t kMaxClientMessage = std::size_t{2} << 20;
// How long a closing client has to answer the close frame before its connection is dropped.
constexpr std::chrono::seconds kLinger{2};

}  // namespace

ClientSession::ClientSession(SessionContext& context, asio::ip::tcp::socket socket, Upgrade upgrade,
                             std::string_view early_bytes)
    : context_(context),
      socket_(std::move(socket)),
      filters_(upgrade.query.options),
      cursor_(upgrade.query.cursor),
      paused_(upgrade.query.require_hello),
      frames_(kMaxClientMessage, upgrade.deflate.has_value()),
      deflate_(upgrade.deflate ? std::make_unique<MessageDeflate>(*upgrade.deflate) : nullptr),
      early_bytes_(early_bytes),
      writer_(socket_, deflate_.get()),
      wakeup_(socket_.get_executor(), 1),
      ping_timer_(socket_.get_executor()),
      linger_timer_(socket_.get_executor()),
      last_heard_(Clock::now()) {}

ClientSession::~ClientSession() = default;

void ClientSession::set_mode(Mode mode) {
  mode_ = mode;
  const bool now = replaying();
  if (now != counted_replaying_) {
    counted_replaying_ = now;
    context_.replaying += now ? 1 : -1;
    metrics::subscribe_clients_replaying().set(context_.replaying);
  }
}

// Where the client starts: a past cursor reads from the journal (or the history) from that time;
// no cursor, or one in the future, joins the live stream now. The future begins past the newest
// time_us stamped, not at the wall clock: after the clock stepped back, stamps stay at their high
// value, and a client resuming at one of them must still get what followed it. With requireHello
// the position is fixed now and nothing is sent before the first options_update.
asio::awaitable<void> ClientSession::start() {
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
  context_.clock.hurry();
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

void ClientSession::wake() {
  (void)wakeup_.try_send(boost::system::error_code{});
}

void ClientSession::going_away() {
  close(close_code::kGoingAway, "server shutting down", "shutdown");
}

void ClientSession::close(std::uint16_t code, std::string_view reason, std::string_view metric) {
  if (closing_ || ended_) return;
  context_.hub.leave(*this);
  closing_ = Closing{code, std::string(reason)};
  closing_since_ = Clock::now();
  end_reason_ = metric;
  ping_timer_.cancel();  // the ping loop now watches the close instead
  wake();
}

void ClientSession::abort(std::string_view metric) {
  if (end_reason_.empty()) end_reason_ = metric;
  ended_ = true;
  context_.hub.leave(*this);
  boost::system::error_code ignored;
  socket_.close(ignored);
  ping_timer_.cancel();
  wake();
}

asio::awaitable<void> ClientSession::run() {
  metrics::subscribe_clients().set(metrics::subscribe_clients().get() + 1);
  const auto self = shared_from_this();
  co_await start();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(
      executor, [self]() { return self->ping_loop(); }, asio::detached);
  co_await write_loop();
  co_await finish();
}

asio::awaitable<void> ClientSession::finish() {
  finishing_ = true;
  context_.hub.leave(*this);
  set_mode(Mode::Ended);
  ping_timer_.cancel();
  if (closing_ && !ended_) {
    // The close frame, then our half of the connection; the client answers with its own close
    // and hangs up, or is dropped after kLinger.
    linger_timer_.expires_after(kLinger);
    // The executor is fetched by a statement of its own: g++ 12 destroyed the closure (and its
    // reference to this session) twice when a co_await sat in the same call's arguments.
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor, [self = shared_from_this()]() { return self->linger(); }, asio::detached);
    const std::string frame = close_frame(closing_->code, closing_->reason);
    if (co_await send_bytes(frame)) {
      boost::system::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      while (!reader_done_ && socket_.is_open())
        co_await wait();
    }
    linger_timer_.cancel();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  while (!reader_done_)
    co_await wait();
  metrics::subscribe_disconnections().with(end_reason_.empty() ? "gone" : end_reason_).inc();
  metrics::subscribe_clients().set(metrics::subscribe_clients().get() - 1);
}

asio::awaitable<void> ClientSession::linger() {
  auto [ec] = co_await linger_timer_.async_wait(use_tuple);
  if (!ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

asio::awaitable<void> ClientSession::wait() {
  co_await wakeup_.async_receive(use_tuple);
}

asio::awaitable<void> ClientSession::yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> ClientSession::write_loop() {
  while (!ended_) {
    context_.clock.keep_up();
    if (writer_.control_waiting()) {
      // The result is taken apart from the test: g++ 12 mishandled a co_await inside a condition.
      const boost::system::error_code ec = co_await writer_.send_control();
      if (ec) {
        abort("gone");
        break;
      }
      continue;
    }
    if (closing_) break;
    if (paused_) {
      co_await wait();
      continue;
    }
    switch (mode_) {
      case Mode::Journal:
        co_await journal_step();
        break;
      case Mode::History:
        co_await history_step();
        break;
      case Mode::Live:
        if (!has_unsent()) {
          co_await wait();
        } else {
          co_await live_step();
        }
        break;
      case Mode::Ended:
        co_return;
    }
  }
}

asio::awaitable<bool> ClientSession::send_bytes(std::string_view bytes) {
  const boost::system::error_code ec = co_await writer_.send_bytes(bytes);
  if (ec) {
    abort("gone");
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ClientSession::send_batch(std::size_t events) {
  const boost::system::error_code ec = co_await writer_.send_batch(events);
  if (ec) {
    abort("gone");
    co_return false;
  }
  co_return true;
}

// A batch of the journal from the next event, block after block: each run of events the filters
// take goes as one piece of its block's frames (compressed, each event on its own).
asio::awaitable<void> ClientSession::journal_step() {
  std::vector<std::shared_ptr<const JournalBlock>>& blocks = batch_blocks_;
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::size_t read = 0;
  const auto step_end = Clock::now() + kStepTime;
  bool at_end = false;
  // Bounded by what is sent and by what is read: a filter that takes nothing must not read the
  // whole journal in one step, holding its blocks and the endpoint's turn.
  while (!at_end && events < kBatchEvents && bytes < kBatchBytes && read < kStepReadEvents &&
         Clock::now() < step_end) {
    auto found = co_await context_.journal_reader->block_for(next_journal_seq_);
    if (!found) {
      log::error(log::kSubscribe, "subscribe client cannot read the journal",
                 {log::display("err", found.error().message)});
      close(close_code::kTryAgainLater, "the journal cannot be read", "journal_error");
      writer_.drop_batch();
      blocks.clear();
      co_return;
    }
    const std::shared_ptr<const JournalBlock> current = std::move(found).value();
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
  asio::steady_timer poll(co_await asio::this_coro::executor, kJournalPoll);
  co_await poll.async_wait(use_tuple);
}

asio::awaitable<void> ClientSession::history_step() {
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
asio::awaitable<void> ClientSession::live_step() {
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

asio::awaitable<void> ClientSession::read_loop() {
  if (!early_bytes_.empty()) frames_.append(std::exchange(early_bytes_, {}));
  char buffer[4096];
  for (;;) {
    for (;;) {
      if (closing_ || ended_) break;
      auto message = frames_.next();
      if (!message) {
        close(message.error().close_code, message.error().reason,
              message.error().close_code == close_code::kMessageTooBig ? "too_large"
                                                                       : "protocol_error");
        break;
      }
      if (!*message) break;
      handle(**message);
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) break;
    last_heard_ = Clock::now();
    // Once closing, what the client still sends is read only to see its end.
    if (!closing_) frames_.append(std::string_view(buffer, n));
  }
  // The client hung up without closing, or the connection failed.
  if (!closing_ && !ended_) abort("gone");
  reader_done_ = true;
  linger_timer_.cancel();
  wake();
}

void ClientSession::handle(const ClientMessage& message) {
  switch (message.opcode) {
    case Opcode::Close: {
      // Answered with the client's own code when it may be sent back, else 1000.
      std::uint16_t code = close_code::kNormal;
      if (message.payload.size() >= 2) {
        const auto given =
            static_cast<std::uint16_t>(static_cast<unsigned char>(message.payload[0]) << 8 |
                                       static_cast<unsigned char>(message.payload[1]));
        const bool sendable = (given >= 1000 && given <= 1003) ||
                              (given >= 1007 && given <= 1014) || (given >= 3000 && given < 5000);
        if (sendable) code = given;
      }
      close(code, "", "client_closed");
      return;
    }
    case Opcode::Ping:
      writer_.pong(message.payload);
      wake();
      return;
    case Opcode::Pong:
      return;
    case Opcode::Text: {
      if (!message.compressed) {
        handle_text(message.payload);
        return;
      }
      std::string inflated;
      switch (deflate_->inflate(message.payload, kMaxClientMessage, inflated)) {
        case MessageDeflate::Inflated::Ok:
          if (auto checked = check_text(inflated); !checked) {
            close(checked.error().close_code, checked.error().reason, "protocol_error");
            return;
          }
          handle_text(inflated);
          return;
        case MessageDeflate::Inflated::TooLarge:
          close(close_code::kMessageTooBig, "message larger than 2097152 bytes", "too_large");
          return;
        case MessageDeflate::Inflated::Invalid:
          close(close_code::kProtocolError, "invalid compressed message", "protocol_error");
          return;
      }
      return;
    }
    default:
      metrics::subscribe_messages_ignored().inc();
      return;
  }
}

void ClientSession::handle_text(std::string_view text) {
  ClientText read = read_client_text(text);
  if (std::holds_alternative<IgnoredMessage>(read)) {
    metrics::subscribe_messages_ignored().inc();
    return;
  }
  if (auto* malformed = std::get_if<MalformedUpdate>(&read)) {
    log_refusal(socket_, close_code::kPolicyViolation, malformed->reason);
    close(close_code::kPolicyViolation, malformed->reason, "bad_options");
    return;
  }
  // The new filters apply from the next event sent on: a live client with events waiting reads
  // them again from the history under its new filters, one without joins its new stream.
  LiveHub& hub = context_.hub;
  const bool live = hub.joined(*this);
  const bool waiting = has_unsent();
  const std::uint64_t next_index = waiting ? stream().index_of(next_entry()) : hub.end_index();
  hub.leave(*this);
  filters_ = ClientFilters(apply(filters_.options(), std::get<OptionsUpdate>(read)));
  if (live && !waiting) {
    join_live();
  } else if (live) {
    next_index_ = next_index;
    set_mode(Mode::History);
  }
  if (paused_) {
    paused_ = false;
    set_mode(mode_);
  }
  wake();
}

asio::awaitable<void> ClientSession::ping_loop() {
  const auto interval = std::chrono::seconds(context_.settings.ping_secs);
  for (;;) {
    ping_timer_.expires_after(closing_ ? 2 * interval : interval);
    auto [ec] = co_await ping_timer_.async_wait(use_tuple);
    if (ended_ || finishing_) co_return;
    if (closing_) {
      // Still writing what came before the close frame: a client that reads nothing would hold
      // the write for ever. It gets the patience a silent client gets, then is dropped.
      if (Clock::now() - closing_since_ >= 2 * interval) {
        abort("gone");
        co_return;
      }
      continue;
    }
    if (ec) co_return;
    // Whatever the client sends, a socket that takes nothing of what it is sent is no reader:
    // its unsent bytes and the pongs it asks for would otherwise wait on it for ever.
    if (const auto stalled = writer_.stalled_since();
        stalled && Clock::now() - *stalled > 2 * interval) {
      abort("write_timeout");
      co_return;
    }
    if (Clock::now() - last_heard_ > 2 * interval) {
      abort("ping_timeout");
      co_return;
    }
    writer_.ping();
    wake();
  }
}

}  // namespace tarnwell::subscribe
