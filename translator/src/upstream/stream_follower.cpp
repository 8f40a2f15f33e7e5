#include "upstream/stream_follower.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nats/free_message.hpp"
#include "telemetry/emitted_tally.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/cursor_store.hpp"
#include "upstream/delivery_reply.hpp"
#include "upstream/stored_event.hpp"
#include "upstream/supervisor.hpp"

namespace tarnwell::upstream {
namespace {

using Clock = std::chrono::steady_clock;

// The header the ingest's NATS sink writes each event's DID into.
constexpr const char* kDidHeader = "Tarnwell-Did";
// The wait for the next message: the loop looks at the stop, the cursor flush and the lag this
// often while the stream is quiet.
constexpr std::int64_t kPollMs = 100;
// The lag gauge asks the server for the stream's last sequence this often; the same look tells
// a deleted stream from a quiet one.
constexpr auto kStreamLookEvery = std::chrono::seconds(3);
// The wait for the server's answer to a subscription (the consumer's creation) or to its
// deletion. Shorter than the client's 5 s: a consumer placed on a server that died unnoticed is
// never created, and the next try places it again.
constexpr std::int64_t kRequestWaitMs = 2000;
// Server heartbeats on the consumer; the client re-creates it after missing two.
constexpr std::int64_t kHeartbeatNs = 2'000'000'000;
// Nothing delivered this long while the stream holds messages after the last one read: the
// client's own re-creation failed (the consumer's server died while no leader could answer), and
// the follower subscribes again itself.
constexpr auto kStalledAfter = std::chrono::seconds(8);
// Handlers of the pump's thread (the stop's pause point, timers) run at least this often while
// messages stream in.
constexpr int kYieldEvery = 64;
constexpr int kStreamNotFound = 10059;  // JSStreamNotFoundErr
// Catching up, the server sends messages a little slower than they are taken: waiting on the
// client's queue for each next one costs a thread wake-up per message on both sides. While the
// stream says more are pending, an empty queue is left to fill this long instead, and messages are
// taken in runs. Nothing delivered for kGatherFor: back to waiting on the queue.
constexpr auto kGatherPause = std::chrono::microseconds(500);
constexpr auto kGatherFor = std::chrono::milliseconds(20);
// At live rate (little pending after the last message), each message would wake the follower
// and, through its destroy, the client's collector thread: the queue is left to fill this long
// after a message instead, as the relay's receives do. It adds at most this to a delivery.
constexpr auto kLivePause = std::chrono::milliseconds(20);
// Fewer pending than this is live rate: an ingest publishes what a relay's receive brought in
// bursts of a few dozen, a catch-up leaves far more than this pending.
constexpr std::uint64_t kLiveBacklog = 1024;

struct Session {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;
  // Cleared once the consumer is known gone: deleting it would wait out a request timeout.
  bool delete_consumer = true;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Unsubscribing deletes the ephemeral consumer instead of leaving it to the server's cleanup.
    if (subscription != nullptr && delete_consumer) natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
    jsCtx_Destroy(js);
    if (connection != nullptr) natsConnection_Close(connection);
    natsConnection_Destroy(connection);
  }
};

// Messages read and offered, freed together between runs.
class ReadMessages {
 public:
  ReadMessages() { held_.reserve(kYieldEvery); }
  ReadMessages(const ReadMessages&) = delete;
  ReadMessages& operator=(const ReadMessages&) = delete;
  ~ReadMessages() { destroy(); }

  void hold(natsMsg* message) { held_.push_back(message); }
  void destroy() {
    for (natsMsg* message : held_)
      nats::free_message(message);
    held_.clear();
  }

 private:
  std::vector<natsMsg*> held_;
};

struct StreamLook {
  enum class State { Present, Missing, Failed } state = State::Failed;
  std::uint64_t last_seq = 0;
  std::int64_t created = 0;  // tells a stream made again under the same name from the old one
  std::vector<std::string> subjects;
  std::string error;
};

// Whether the subscription's consumer is gone: its server died, or it was deleted. A consumer
// that cannot be asked about while its stream can is taken as gone too: its server is down.
bool consumer_gone(natsSubscription* subscription) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 1000;
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = natsSubscription_GetConsumerInfo(&info, subscription, &options, &code);
  jsConsumerInfo_Destroy(info);
  return s == NATS_NOT_FOUND || s == NATS_TIMEOUT || code == JSConsumerNotFoundErr;
}

StreamLook look_at_stream(jsCtx* js, const std::string& stream) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 1000;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&info, js, stream.c_str(), &options, &code);
  StreamLook look;
  if (s == NATS_OK && info != nullptr) {
    look.state = StreamLook::State::Present;
    look.last_seq = info->State.LastSeq;
    look.created = info->Created;
    if (info->Config != nullptr) {
      for (int i = 0; i < info->Config->SubjectsLen; ++i)
        look.subjects.emplace_back(info->Config->Subjects[i]);
    }
  } else if (s == NATS_NOT_FOUND || static_cast<int>(code) == kStreamNotFound) {
    look.state = StreamLook::State::Missing;
  } else {
    look.error = natsStatus_GetText(s);
  }
  jsStreamInfo_Destroy(info);
  return look;
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Messages in the client's queue; 1 when it cannot tell (the next read then says why).
int queued(natsSubscription* subscription) {
  int messages = 0;
  int bytes = 0;
  return natsSubscription_GetPending(subscription, &messages, &bytes) == NATS_OK ? messages : 1;
}

// Lets the thread's other handlers run: the pump's thread has only this task on it otherwise.
boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Where a subscription starts.
struct StartPoint {
  std::optional<std::int64_t> after;  // a stream sequence
  // Without `after`: the first message stored at most this many seconds ago (0: the very first);
  // with neither, new messages only.
  std::optional<std::uint64_t> within_secs;

  std::string describe() const {
    if (after) return "after stream sequence " + std::to_string(*after);
    if (within_secs == std::optional<std::uint64_t>(0)) return "its first message";
    if (within_secs) return "its first message of the last " + std::to_string(*within_secs) + " s";
    return "its end";
  }
};

std::int64_t start_time_ns(std::uint64_t within_secs) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t back = within_secs >= static_cast<std::uint64_t>(now / 1'000'000'000)
                                ? now
                                : static_cast<std::int64_t>(within_secs) * 1'000'000'000;
  return std::max<std::int64_t>(now - back, 1);
}

// The first subscription of the process: an empty journal is filled from the stream as far back
// as it keeps events, whatever the cursor file says; otherwise the cursor file decides, and
// without one (killed before its first write) the newest message the journal holds.
StartPoint first_start(const Translator& translator, const std::optional<FollowJournal>& journal) {
  std::optional<std::int64_t> journal_newest;
  if (journal && journal->numbering != nullptr) {
    journal_newest = journal->numbering->newest_held();
    if (!journal_newest) return {std::nullopt, journal->max_age_secs};
  }
  auto read = read_cursor(translator.cursor_path);
  if (!read) {
    log::warn(log::kUpstream, "cursor read failed", {log::display("err", read.error().message)});
    return {journal_newest, std::nullopt};
  }
  return {read->has_value() ? *read : journal_newest, std::nullopt};
}

class Follower {
 public:
  Follower(FollowTarget target, Intake& intake, CursorKeeper& keeper,
           sink::JournalNumbering* numbering, std::shared_ptr<sink::NewestStamp> stamp,
           std::shared_ptr<FollowStatus> status)
      : target_(std::move(target)),
        intake_(intake),
        keeper_(keeper),
        numbering_(numbering),
        stamp_(std::move(stamp)),
        status_(std::move(status)) {}

  // Subscribes at `asked` and reads until a fault or the stop; true once a message came.
  boost::asio::awaitable<bool> session(const StartPoint& asked) {
    Session session;
    StartPoint start = asked;
    if (!open(session, start)) co_return false;
    intake_.connection_starting(start.after);
    metrics::upstream_connected().set(1);
    status_->set(caught_up_ ? std::string() : catching_up());
    log::info(log::kUpstream, "following the stream",
              {log::display("stream", target_.stream), log::display("servers", target_.servers),
               log::display("from", start.describe())});
    last_read_ = start.after;
    last_delivery_ = Clock::now();
    took_ = false;
    behind_ = false;
    pending_ = 0;
    position_at_look_.reset();
    bool delivered = false;
    auto next_look = Clock::now();
    int since_yield = 0;
    bool took_live = false;  // a message came at live rate since the last pause
    ReadMessages read;
    // However the session ends, the metrics show everything it read.
    struct PublishAtEnd {
      Follower& follower;
      ~PublishAtEnd() { follower.publish_progress(); }
    } publish_at_end{*this};
    // Between runs of messages: what the sinks and the metrics hear once a run, not per message.
    const auto between_runs = [&] {
      read.destroy();
      publish_progress();
      intake_.end_burst();
      keeper_.check();
      since_yield = 0;
    };
    for (;;) {
      if (intake_.closed()) co_return delivered;
      // The clock is read between runs, which at live rate end at every pause.
      if (since_yield == 0 && Clock::now() >= next_look) {
        next_look = Clock::now() + kStreamLookEvery;
        if (!refresh_lag(session)) co_return delivered;
      }
      if (pending_ >= kLiveBacklog && queued(session.subscription) == 0 &&
          delivered_lately(Clock::now())) {
        between_runs();
        co_await sleep_for(kGatherPause);
        continue;
      }
      if (pending_ < kLiveBacklog && std::exchange(took_live, false) &&
          queued(session.subscription) == 0) {
        between_runs();
        co_await sleep_for(kLivePause);
        continue;
      }
      natsMsg* message = nullptr;
      const natsStatus s = natsSubscription_NextMsg(&message, session.subscription, kPollMs);
      if (s == NATS_TIMEOUT) {
        if (behind_ && !delivered_lately(Clock::now(), kStalledAfter)) {
          log::warn(log::kUpstream, "stream consumer stalled; subscribing again",
                    {log::i64("after", last_read_.value_or(0))});
          status_->set("stream consumer stalled; subscribing again");
          session.delete_consumer = false;
          co_return delivered;
        }
        // Nothing pending: whatever the stream held at the start has been read.
        if (!behind_) reached_the_end();
        between_runs();
        co_await yield();
        continue;
      }
      if (s != NATS_OK) {
        log::warn(log::kUpstream, "stream consumer failed; subscribing again",
                  {log::display("err", natsStatus_GetText(s))});
        co_return delivered;
      }
      took_ = true;
      read.hold(message);
      const bool offered = co_await offer(message);
      if (!offered) co_return delivered;
      delivered = true;
      took_live = pending_ < kLiveBacklog;
      if (++since_yield >= kYieldEvery) {
        between_runs();
        co_await yield();
      }
    }
  }

 private:
  // Whether a message came within `window` of `now`. The time of delivery is read once a run,
  // here: a clock reading per message cost more than the rest of the loop.
  bool delivered_lately(Clock::time_point now, Clock::duration window = kGatherFor) {
    if (std::exchange(took_, false)) last_delivery_ = now;
    return now - last_delivery_ < window;
  }

  // The metrics of what was read, once a run.
  void publish_progress() {
    emitted_.flush();
    if (!last_read_) return;
    metrics::follow_stream_seq().set(*last_read_);
    metrics::cursor_seq().set(*last_read_);
    metrics::last_event_timestamp_seconds().set(stamp_->get() / 1'000'000);
  }

  // `start` moves to the stream's first message when the stream was made again.
  bool open(Session& session, StartPoint& start) {
    auto connected = target_.connect();
    if (!connected) {
      status_->set("cannot reach NATS at " + target_.servers + ": " + connected.error().message);
      log::warn(log::kUpstream, "cannot reach NATS", {log::display("err", status_->problem())});
      return false;
    }
    session.connection = *connected;
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = kRequestWaitMs;
    if (natsStatus s = natsConnection_JetStream(&session.js, session.connection, &js_options);
        s != NATS_OK) {
      status_->set(std::string("NATS JetStream context: ") + natsStatus_GetText(s));
      return false;
    }
    const StreamLook look = look_at_stream(session.js, target_.stream);
    if (look.state != StreamLook::State::Present) {
      report(look);
      return false;
    }
    // A stream deleted and made again numbers from 1: a sequence past its end, or another
    // creation time than the stream read before, means everything in it is new.
    const bool made_again = (start.after && static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                *start.after, 0)) > look.last_seq) ||
                            (stream_created_ && *stream_created_ != look.created);
    stream_created_ = look.created;
    if (made_again) {
      log::warn(log::kUpstream, "the stream was made again; reading it from its first message",
                {log::display("stream", target_.stream), log::i64("after", start.after.value_or(0)),
                 log::u64("last_seq", look.last_seq)});
      start = {std::nullopt, 0};
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = target_.stream.c_str();
    options.Ordered = true;
    options.Config.FlowControl = true;
    options.Config.Heartbeat = kHeartbeatNs;
    if (start.after) {
      options.Config.DeliverPolicy = js_DeliverByStartSequence;
      options.Config.OptStartSeq =
          static_cast<std::uint64_t>(std::max<std::int64_t>(*start.after, 0)) + 1;
    } else if (start.within_secs == std::optional<std::uint64_t>(0)) {
      options.Config.DeliverPolicy = js_DeliverAll;
    } else if (start.within_secs) {
      options.Config.DeliverPolicy = js_DeliverByStartTime;
      options.Config.OptStartTime = start_time_ns(*start.within_secs);
    } else {
      options.Config.DeliverPolicy = js_DeliverNew;
    }
    // A consumer filtered by a wildcard costs the server a subject match per message, a third
    // of its work when catching up; the stream the ingest made holds our subjects only, and its
    // consumer then takes the whole stream unfiltered.
    const std::string ours = target_.subject_prefix + ".>";
    const bool only_ours = look.subjects.size() == 1 && look.subjects.front() == ours;
    const std::string subjects = only_ours ? ">" : ours;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (natsStatus s = js_SubscribeSync(&session.subscription, session.js, subjects.c_str(),
                                        nullptr, &options, &code);
        s != NATS_OK) {
      status_->set("cannot subscribe to stream " + target_.stream + ": " + natsStatus_GetText(s) +
                   " (" + std::to_string(static_cast<int>(code)) + ")");
      log::warn(log::kUpstream, "cannot subscribe", {log::display("err", status_->problem())});
      return false;
    }
    return true;
  }

  void report(const StreamLook& look) {
    if (look.state == StreamLook::State::Missing) {
      status_->set("stream " + target_.stream + " not found at " + target_.servers +
                   "; waiting for it");
    } else {
      status_->set("cannot read stream " + target_.stream + ": " + look.error);
    }
    log::warn_limited(log::kUpstream, "stream not readable",
                      {log::display("problem", status_->problem())});
  }

  // False when the stream or the consumer is gone.
  bool refresh_lag(Session& session) {
    const StreamLook look = look_at_stream(session.js, target_.stream);
    if (look.state == StreamLook::State::Missing) {
      report(look);
      return false;
    }
    // Deleted and made again between two looks: the consumer would wait past the new stream's
    // first messages. Subscribing again reads it from its first.
    if (look.state == StreamLook::State::Present && stream_created_ &&
        *stream_created_ != look.created) {
      return false;
    }
    if (look.state == StreamLook::State::Present) {
      const auto read =
          static_cast<std::uint64_t>(std::max<std::int64_t>(last_read_.value_or(0), 0));
      const std::uint64_t lag = look.last_seq > read ? look.last_seq - read : 0;
      behind_ = lag > 0;
      metrics::follow_lag_messages().set(static_cast<std::int64_t>(lag));
      if (!caught_up_) status_->set(catching_up() + ": " + std::to_string(lag) + " messages to go");
      // Nothing read since the last look: a consumer whose server died sends nothing, not even
      // its heartbeats, and the client's own re-creation fails while the stream has no leader.
      // Asked now, instead of waiting for the stream to move on and for the stall to show.
      const bool quiet = position_at_look_ == std::optional<std::uint64_t>(position_);
      position_at_look_ = position_;
      if (quiet && consumer_gone(session.subscription)) {
        log::warn(log::kUpstream, "stream consumer gone; subscribing again",
                  {log::i64("after", last_read_.value_or(0))});
        status_->set("stream consumer gone; subscribing again");
        session.delete_consumer = false;
        return false;
      }
    }
    return true;
  }

  // Until the edge first reaches the stream's end it serves old events as live ones, and a
  // client's cursor may lie past what it holds: /health keeps load balancers away meanwhile.
  std::string catching_up() const { return "catching up with stream " + target_.stream; }
  void reached_the_end() {
    if (caught_up_) return;
    caught_up_ = true;
    status_->set({});
    log::info(
        log::kUpstream, "caught up with the stream",
        {log::display("stream", target_.stream), log::i64("stream_seq", last_read_.value_or(0))});
  }

  // Offers the message's event as one frame; false when the service stopped first.
  boost::asio::awaitable<bool> offer(natsMsg* message) {
    const char* reply = natsMsg_GetReply(message);
    const std::optional<Delivery> delivery =
        parse_delivery_reply(reply != nullptr ? reply : std::string_view());
    if (!delivery) {
      log::warn_limited(log::kUpstream, "message without JetStream metadata; skipped");
      co_return true;
    }
    const auto seq = static_cast<std::int64_t>(delivery->stream_seq);
    const std::uint64_t pending = delivery->pending;
    pending_ = pending;
    // The client re-creates the consumer after the last message it delivered; anything at or
    // below what was read is a repeat.
    if (last_read_ && seq <= *last_read_) {
      metrics::follow_redeliveries().inc();
      co_return true;
    }
    const char* data = natsMsg_GetData(message);
    const std::string_view payload(data != nullptr ? data : "",
                                   static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    // The client parses every header into a map on the first look; the payload's own DID spares
    // that for all but escaped DIDs.
    std::optional<std::string_view> did = payload_did(payload);
    if (!did) {
      const char* header = nullptr;
      natsMsgHeader_Get(message, kDidHeader, &header);
      did = header != nullptr ? header : "";
    }
    const StoredMessage stored{natsMsg_GetSubject(message), *did, payload};
    sink::JournalNumbering* numbering = numbering_;
    if (numbering != nullptr) numbering->begin_frame(seq);
    events_.clear();
    auto event =
        event_from_stored(stored, target_.subject_prefix,
                          numbering != nullptr ? numbering->next_place() : sink::JournalPlace());
    if (event) {
      if (numbering != nullptr) numbering->advance();
      stamp_->set(std::max(stamp_->get(), (*event)->time_us()));
      emitted_.count((*event)->kind());
      events_.push_back(std::move(event).value());
    } else {
      // Taken as an empty frame, so that the cursor passes it.
      metrics::events_dropped().with("not_an_event").inc();
      log::warn_limited(log::kUpstream, "stream message is no event; skipped",
                        {log::i64("stream_seq", seq), log::display("err", event.error())});
    }
    const sink::RelayFrame frame{++position_, seq, events_};
    std::uint32_t taken = 0;
    if (!intake_.try_offer(frame, taken)) {
      const auto while_held = [this] {
        publish_progress();
        intake_.end_burst();
        keeper_.check();
      };
      if (!co_await intake_.offer_when_taken(frame, taken, while_held)) co_return false;
    }
    keeper_.taken(frame.position, frame.seq);
    last_read_ = seq;
    if (pending == 0) {
      // The run ends once the queue is empty, before the live pause: the sinks, the cursor and
      // the metrics hear of this message then.
      metrics::follow_lag_messages().set(0);
      reached_the_end();
    }
    co_return true;
  }

  FollowTarget target_;
  Intake& intake_;
  CursorKeeper& keeper_;
  sink::JournalNumbering* numbering_;  // the journal's, when the service keeps one
  std::shared_ptr<sink::NewestStamp> stamp_;
  std::shared_ptr<FollowStatus> status_;
  std::optional<std::int64_t> last_read_;
  std::optional<std::int64_t> stream_created_;
  Clock::time_point last_delivery_{};
  bool took_ = false;              // a message was taken since last_delivery_ was read
  metrics::EmittedTally emitted_;  // since the last publish_progress()
  bool behind_ = false;            // the last look found messages after the last one read
  std::uint64_t pending_ = 0;      // what the last message read said the consumer has still to send
  bool caught_up_ = false;
  std::uint64_t position_ = 0;                     // across sessions, as the durable points need
  std::optional<std::uint64_t> position_at_look_;  // position_ at the session's last lag look
  std::vector<sink::EventItem> events_;
};

}  // namespace

boost::asio::awaitable<TaskResult> run_follower(FollowTarget target, Translator translator,
                                                Intake& intake, CursorKeeper& keeper,
                                                std::optional<FollowJournal> journal,
                                                std::shared_ptr<sink::NewestStamp> stamp,
                                                std::shared_ptr<FollowStatus> status) {
  Follower follower(std::move(target), intake, keeper, journal ? journal->numbering : nullptr,
                    std::move(stamp), status);
  Backoff backoff(translator.reconnect_min_delay_ms, translator.reconnect_max_delay_ms);
  for (;;) {
    metrics::upstream_connected().set(0);
    if (!co_await intake.wait_until_accepting()) co_return Ok{};
    // Within the process, after what every sink took; at the start, after the cursor file.
    StartPoint start;
    if (const auto taken = keeper.latest_taken_seq()) {
      start.after = *taken;
    } else {
      start = first_start(translator, journal);
    }
    const bool delivered = co_await follower.session(start);
    metrics::upstream_connected().set(0);
    intake.end_burst();
    keeper.flush();
    if (intake.closed()) co_return Ok{};
    if (status->problem().empty()) status->set("stream consumer ended; subscribing again");
    co_await sleep_for(std::chrono::milliseconds(backoff.delay_ms()));
    backoff.after_connection(delivered, false);
  }
}

}  // namespace tarnwell::upstream
