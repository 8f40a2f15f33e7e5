#include "nats/nats_sink.hpp"

#include <nats/nats.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/backoff.hpp"
#include "nats/ack_tracker.hpp"
#include "nats/nats_connection.hpp"
#include "nats/nats_metrics.hpp"
#include "nats/nats_subjects.hpp"
#include "nats/publish_answer.hpp"
#include "nats/publish_order.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell::nats {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A refused or lost publish waits this long before it is repeated, so that a stream without a
// leader is not flooded.
constexpr milliseconds kRetryPause{250};
// Waiting at the bound shorter than this is ordinary back-pressure, not worth a WARN line.
constexpr milliseconds kFullReportAfter{1000};
// How often the sink's thread mirrors its counters and looks at the clock when nothing happens.
constexpr milliseconds kTick{100};
constexpr std::size_t kPublishBatch = 256;
// Collections repeat endlessly; a subject is built once per collection (the cache is emptied
// when the relay sends an unusual number of names).
constexpr std::size_t kMaxCachedSubjects = 4096;
// Headers take well under 256 bytes beside the DID.
constexpr std::size_t kHeaderAllowance = 256;

}  // namespace

struct NatsSink::State : sink::BackgroundState {
  State(NatsSettings s, std::shared_ptr<sink::IntakeGate> g, std::uint64_t min_ms,
        std::uint64_t max_ms)
      : BackgroundState(std::move(g)),
        settings(std::move(s)),
        min_delay_ms(std::max<std::uint64_t>(min_ms, 1)),
        max_delay_ms(std::max(min_delay_ms, max_ms)),
        identity_subject(
            std::make_shared<const std::string>(nats::identity_subject(settings.subject_prefix))),
        account_subject(
            std::make_shared<const std::string>(nats::account_subject(settings.subject_prefix))) {}

  const NatsSettings settings;
  const std::uint64_t min_delay_ms;
  const std::uint64_t max_delay_ms;

  // The pump's thread alone.
  const std::shared_ptr<const std::string> identity_subject;
  const std::shared_ptr<const std::string> account_subject;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> commit_subjects;

  // Under mu. `changed` tells waiting callers of settlements and readiness.
  AckTracker tracker;
  std::deque<EventRef> to_publish;                           // in relay order
  std::deque<std::pair<Clock::time_point, EventRef>> retry;  // not before their time
  std::unordered_map<natsMsg*, EventRef> in_flight;          // on the current connection
  // Answers carry the registration of the connection they belong to; an older one's are stale.
  std::uintptr_t registration = 0;
  std::int64_t max_payload = 0;
  bool ready = false;      // a connection with its stream is (or was, and is being rebuilt)
  bool connected = false;  // the current connection is up
  bool closed = false;     // the client closed the current connection for good
  bool rebuilding = false;
  std::string start_error;  // why the latest attempt to connect failed
  std::string close_reason;
  bool check_stream = false;
  std::string stream_problem;
  std::optional<std::string> refusing;  // what the stream answered while refusing everything
  Clock::time_point refused_until{};
  Backoff refusing_backoff{min_delay_ms,
                           max_delay_ms};  // paces the repeats while the stream refuses everything
  std::optional<Clock::time_point> full_since;
  bool full_logged = false;
  bool timeout_logged = false;
  NatsCounters counters;
  // Message ids: the relay's replays and restarts, learned first from the stream's newest id.
  sink::RelayReplay replay;
  std::uint32_t series = 0;
  bool ids_learned = false;
  // The stream's order: what each publish expects to follow (publish_order.hpp).
  PublishOrder order;
  Clock::time_point next_look{};  // after a look that failed, not before this

  // Whether the sink's thread should look at the stream's newest message now.
  bool look_due_locked(Clock::time_point now) const {
    return order.broken() && in_flight.empty() && connected && !closed && now >= next_look;
  }

  const std::shared_ptr<const std::string>& commit_subject(std::string_view collection) {
    const std::string key(collection);
    if (const auto it = commit_subjects.find(key); it != commit_subjects.end()) return it->second;
    if (commit_subjects.size() >= kMaxCachedSubjects) commit_subjects.clear();
    return commit_subjects
        .emplace(key, std::make_shared<const std::string>(
                          nats::commit_subject(settings.subject_prefix, collection)))
        .first->second;
  }

  bool at_bound_locked() const { return tracker.unsettled() >= settings.max_in_flight; }

  void retry_locked(EventRef ref, Clock::time_point not_before) {
    retry.emplace_back(not_before, ref);
  }

  // After a settlement: whether to tell a waiting pump. Only once a quarter of the bound is free:
  // a pump woken for every answer would take one frame per wake-up.
  bool room_news_locked() {
    const std::uint64_t bound = settings.max_in_flight;
    if (!pump_waits_for_room_locked() || refusing || tracker.unsettled() > bound - bound / 4 - 1) {
      return false;
    }
    take_room_news_locked();
    if (full_logged) {
      log::info(log::kNats, "NATS in-flight bound cleared; intake resumes",
                {log::u64("in_flight", tracker.unsettled())});
    }
    full_since.reset();
    full_logged = false;
    return true;
  }
};

namespace {

using State = NatsSink::State;

// The client calls back with a plain pointer that may outlive the sink and each connection;
// callbacks look the state up by a number never reused, and do nothing once it is gone. The
// table is never destroyed, so a client thread still running at exit cannot reach a freed one.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<std::uintptr_t, std::weak_ptr<State>>& registry() {
  static auto* states = new std::unordered_map<std::uintptr_t, std::weak_ptr<State>>;
  return *states;
}
std::uintptr_t register_state(const std::shared_ptr<State>& state) {
  static std::uintptr_t next = 0;
  std::lock_guard lock(registry_mutex());
  registry().emplace(++next, state);
  return next;
}
void unregister_state(std::uintptr_t registration) {
  std::lock_guard lock(registry_mutex());
  registry().erase(registration);
}
std::shared_ptr<State> find_state(void* closure) {
  std::lock_guard lock(registry_mutex());
  const auto it = registry().find(reinterpret_cast<std::uintptr_t>(closure));
  return it == registry().end() ? nullptr : it->second.lock();
}

void answer(State& st, std::uintptr_t registration, natsMsg* msg, jsPubAck* ack,
            jsPubAckErr* error) {
  const PublishAnswer verdict = classify_answer(ack, error);
  const std::string error_text = error == nullptr            ? std::string()
                                 : error->ErrText != nullptr ? std::string(error->ErrText)
                                                             : natsStatus_GetText(error->Err);
  bool open_gate = false;
  {
    std::lock_guard lock(st.mu);
    if (registration != st.registration) return;
    const auto it = st.in_flight.find(msg);
    if (it == st.in_flight.end()) return;
    const EventRef ref = it->second;
    st.in_flight.erase(it);
    AckTracker::Event* event = st.tracker.find(ref);
    if (event == nullptr) return;
    event->in_flight = nullptr;
    const auto now = Clock::now();
    switch (verdict) {
      case PublishAnswer::Stored:
        ++st.counters.acknowledged;
        st.tracker.settle(ref);
        st.timeout_logged = false;
        if (st.refusing) {
          log::info(log::kNats, "NATS stream takes events again; intake resumes",
                    {log::str("stream", st.settings.stream)});
          st.refusing.reset();
          st.refusing_backoff.succeeded();
          open_gate = true;
        }
        open_gate = st.room_news_locked() || open_gate;
        break;
      case PublishAnswer::Unconfirmed:
        // A clustered stream answers a repeat whose first copy is still being replicated as a
        // duplicate of sequence 0: nothing is stored yet, and the first copy may still be lost
        // with a leader change. Only a later answer naming a sequence proves it stored.
        ++st.counters.unconfirmed;
        st.retry_locked(ref, now + kRetryPause);
        break;
      case PublishAnswer::TimedOut:
        ++st.counters.failed;
        ++st.counters.timed_out;
        st.to_publish.push_back(ref);
        if (!st.timeout_logged) {
          st.timeout_logged = true;
          log::warn(log::kNats, "NATS answer overdue; publishing the event again",
                    {log::u64("seq", event->seq), log::u64("index", ref.index),
                     log::u64("in_flight", st.tracker.unsettled())});
        }
        break;
      case PublishAnswer::NoStream:
        ++st.counters.failed;
        st.check_stream = true;
        st.retry_locked(ref, now + kRetryPause);
        break;
      case PublishAnswer::TooLarge: {
        ++st.counters.refused_size;
        log::warn_limited(
            log::kNats, "NATS stream refused an event for its size; dropped from it",
            {log::u64("seq", event->seq), log::str("did", event->item->did()),
             log::u64("size", event->item->payload().size()), log::display("error", error_text)});
        st.tracker.settle(ref);
        open_gate = st.room_news_locked();
        break;
      }
      case PublishAnswer::Refused:
        ++st.counters.failed;
        if (!st.refusing) {
          log::error(log::kNats, "NATS stream refuses events; intake waits",
                     {log::str("stream", st.settings.stream), log::display("error", error_text)});
        }
        if (!st.refusing || now >= st.refused_until) {
          st.refused_until = now + st.refusing_backoff.delay();
          st.refusing_backoff.failed();
        }
        st.refusing = error_text;
        st.retry_locked(ref, st.refused_until);
        break;
      case PublishAnswer::Failed:
        ++st.counters.failed;
        st.retry_locked(ref, now + kRetryPause);
        break;
      case PublishAnswer::OutOfOrder:
        // Another ingest stored something first, or an earlier publish of ours was lost: the
        // sink looks at the stream again once its other answers are in.
        ++st.counters.out_of_order;
        st.order.break_order();
        break;
    }
  }
  st.work.notify_one();
  st.changed.notify_all();
  if (open_gate) st.gate->open();
}

// No exception may cross the client's C frames.
void on_answer(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  try {
    if (const auto st = find_state(closure)) {
      answer(*st, reinterpret_cast<std::uintptr_t>(closure), msg, ack, error);
    }
  } catch (...) {
  }
  natsMsg_Destroy(msg);
}

template <class Change>
void on_connection_event(void* closure, const Change& change) {
  try {
    const auto st = find_state(closure);
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      if (reinterpret_cast<std::uintptr_t>(closure) != st->registration) return;
      change(*st);
    }
    st->work.notify_one();
  } catch (...) {
  }
}

void on_disconnected(natsConnection*, void* closure) {
  on_connection_event(closure, [](State& st) {
    st.connected = false;
    log::warn(log::kNats, "lost the NATS connection; reconnecting",
              {log::u64("in_flight", st.tracker.unsettled())});
  });
}

void on_reconnected(natsConnection* connection, void* closure) {
  char url[512] = "";
  natsConnection_GetConnectedUrl(connection, url, sizeof url);
  const std::string server = redact_userinfo(url);
  // Answers lost with the old socket come back as timeouts, each event then published again by
  // itself: nothing is sent twice in bulk.
  on_connection_event(closure, [&](State& st) {
    st.connected = true;
    log::info(log::kNats, "reconnected to NATS",
              {log::display("server", server), log::u64("in_flight", st.tracker.unsettled())});
  });
}

void on_closed(natsConnection* connection, void* closure) {
  const char* last = nullptr;
  natsConnection_GetLastError(connection, &last);
  const std::string reason = last != nullptr && *last != '\0' ? last : "closed by the client";
  on_connection_event(closure, [&](State& st) {
    st.closed = true;
    st.connected = false;
    st.close_reason = reason;
  });
}

void on_error(natsConnection*, natsSubscription*, natsStatus status, void*) {
  try {
    log::warn(log::kNats, "NATS client error", {log::display("err", natsStatus_GetText(status))});
  } catch (...) {
  }
}

NatsCallbacks callbacks_for(std::uintptr_t registration) {
  return {reinterpret_cast<void*>(registration),
          on_answer,
          on_disconnected,
          on_reconnected,
          on_closed,
          on_error};
}

// One event's message: the payload unchanged, the message id and the DID as headers.
natsMsg* build_message(const AckTracker::Event& event) {
  natsMsg* msg = nullptr;
  const std::string_view payload = event.item->payload();
  natsStatus s = natsMsg_Create(&msg, event.subject->c_str(), nullptr, payload.data(),
                                static_cast<int>(payload.size()));
  if (s == NATS_OK)
    s = natsMsgHeader_Set(
        msg, kMsgIdHeader,
        message_id(event.seq, event.item->index_in_frame(), event.series).c_str());
  if (s == NATS_OK && !event.item->did().empty()) {
    s = natsMsgHeader_Set(msg, kDidHeader, std::string(event.item->did()).c_str());
  }
  if (s == NATS_OK) s = set_expectation(msg, event.expected);
  if (s != NATS_OK) {
    natsMsg_Destroy(msg);
    return nullptr;
  }
  return msg;
}

MessageIdParts id_of(const AckTracker::Event& event) {
  return {event.seq, event.item->index_in_frame(), event.series};
}

// Once every answer is in after the order broke (or a connection opened): reads the stream's
// newest message, settles the events it holds and chains the rest after it, in relay order.
void look_at_stream_tail(State& st, const NatsConnection& connection) {
  {
    std::lock_guard lock(st.mu);
    if (!st.look_due_locked(Clock::now())) return;
  }
  auto tail = read_stream_tail(connection.js(), st.settings.stream);
  bool open_gate = false;
  std::uint64_t held = 0;
  {
    std::lock_guard lock(st.mu);
    if (!tail) {
      // Tried again after a pause; a missing stream is created again meanwhile.
      st.check_stream = true;
      st.next_look = Clock::now() + kRetryPause;
    } else if (st.in_flight.empty()) {
      st.order.synced(*tail);
      st.to_publish.clear();
      st.retry.clear();
      for (const EventRef& ref : st.tracker.unsettled_refs()) {
        AckTracker::Event* event = st.tracker.find(ref);
        if (st.order.held(id_of(*event))) {
          st.tracker.settle(ref);
          ++held;
        } else {
          event->expected = {};
          st.to_publish.push_back(ref);
        }
      }
      st.counters.held += held;
      open_gate = st.room_news_locked();
    }
  }
  if (!tail) {
    log::warn_limited(log::kNats, "cannot read the NATS stream's newest message; publishing waits",
                      {log::display("err", tail.error())});
  } else if (held != 0) {
    log::info_limited(log::kNats, "the NATS stream holds events published elsewhere; left out",
                      {log::u64("events", held), log::u64("stream_seq", tail->last_seq)});
  }
  st.changed.notify_all();
  if (open_gate) st.gate->open();
}

// Publishes what is due, a batch at a time, until nothing is or the client refuses.
void publish_due(State& st, const NatsConnection& connection) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = static_cast<std::int64_t>(st.settings.ack_timeout_ms);
  for (;;) {
    struct Pending {
      EventRef ref;
      natsMsg* msg = nullptr;
    };
    std::vector<Pending> batch;
    std::vector<std::pair<EventRef, const AckTracker::Event*>> chosen;
    {
      std::lock_guard lock(st.mu);
      const auto now = Clock::now();
      for (auto it = st.retry.begin(); it != st.retry.end();) {
        if (it->first <= now) {
          st.to_publish.push_back(it->second);
          it = st.retry.erase(it);
        } else {
          ++it;
        }
      }
      if (!st.connected || st.closed || st.order.broken() ||
          (st.refusing && now < st.refused_until))
        return;
      while (!st.to_publish.empty() && chosen.size() < kPublishBatch) {
        const EventRef ref = st.to_publish.front();
        st.to_publish.pop_front();
        AckTracker::Event* event = st.tracker.find(ref);
        if (event == nullptr || event->settled || event->in_flight != nullptr) continue;
        if (event->expected.kind == ExpectedLast::Kind::Unchained)
          event->expected = st.order.chain(id_of(*event));
        chosen.emplace_back(ref, event);
      }
    }
    if (chosen.empty()) return;
    // Built outside the lock: an event's fields do not change while it is unsettled and not in
    // flight, and only this thread publishes.
    std::vector<EventRef> unbuilt;
    for (const auto& [ref, event] : chosen) {
      if (natsMsg* msg = build_message(*event)) {
        batch.push_back({ref, msg});
      } else {
        unbuilt.push_back(ref);
      }
    }
    {
      std::lock_guard lock(st.mu);
      for (const Pending& pending : batch) {
        st.in_flight.emplace(pending.msg, pending.ref);
        AckTracker::Event* event = st.tracker.find(pending.ref);
        event->in_flight = pending.msg;
        if (event->attempts++ != 0) ++st.counters.republished;
      }
      // Only memory exhaustion fails there; the event is kept and tried again.
      for (const EventRef& ref : unbuilt) {
        ++st.counters.failed;
        st.retry_locked(ref, Clock::now() + kRetryPause);
      }
    }
    std::vector<Pending> refused;
    for (Pending& pending : batch) {
      natsMsg* msg = pending.msg;
      if (js_PublishMsgAsync(connection.js(), &msg, &options) != NATS_OK)
        refused.push_back(pending);
    }
    {
      std::lock_guard lock(st.mu);
      st.counters.published += batch.size() - refused.size();
      for (const Pending& pending : refused) {
        st.in_flight.erase(pending.msg);
        if (AckTracker::Event* event = st.tracker.find(pending.ref)) event->in_flight = nullptr;
        ++st.counters.failed;
        st.retry_locked(pending.ref, Clock::now() + kRetryPause);
      }
    }
    for (const Pending& pending : refused)
      natsMsg_Destroy(pending.msg);
    if (!refused.empty()) return;
  }
}

// The sink's thread: connects, publishes, and builds a new connection when the client gives
// one up, until the stop.
void run_sink(const std::shared_ptr<State>& state) {
  State& st = *state;
  std::unique_ptr<NatsConnection> connection;
  std::uintptr_t registration = 0;
  Backoff backoff(st.min_delay_ms, st.max_delay_ms);
  bool ever_connected = false;
  NatsMetricsMirror mirror;
  const auto drop_connection = [&] {
    unregister_state(registration);
    connection.reset();
  };

  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (st.stopping) break;
    }
    if (!connection) {
      registration = register_state(state);
      {
        std::lock_guard lock(st.mu);
        st.registration = registration;
      }
      auto opened = NatsConnection::open(st.settings, callbacks_for(registration));
      if (!opened) {
        unregister_state(registration);
        const std::string message = opened.error().error.message;
        {
          std::lock_guard lock(st.mu);
          st.start_error = opened.error().kind == NatsOpenError::Kind::Unreachable
                               ? "NATS unreachable: " + message
                               : "NATS stream not usable: " + message;
        }
        if (!ever_connected) {
          log::warn(log::kNats, "NATS sink not started; the relay is not read until it is",
                    {log::display("err", message), log::u64("retry_ms", backoff.delay_ms())});
        } else {
          log::error(log::kNats, "NATS connection could not be built again",
                     {log::display("err", message), log::u64("retry_ms", backoff.delay_ms())});
        }
        if (!st.pause(backoff.delay())) break;
        backoff.failed();
        continue;
      }
      connection = std::move(opened).value();
      backoff.succeeded();
      const StreamSetup& setup = connection->setup();
      log::info(
          log::kNats,
          !ever_connected ? (setup.created ? "created the NATS stream" : "using the NATS stream")
                          : "connected to NATS again; publishing unacknowledged events",
          {log::str("stream", st.settings.stream), log::display("server", connection->server()),
           log::str("subjects", st.settings.subject_prefix + ".>")});
      for (const std::string& warning : setup.warnings)
        log::warn(log::kNats, "NATS stream set-up", {log::display("problem", warning)});
      ever_connected = true;
      {
        std::lock_guard lock(st.mu);
        st.max_payload = connection->max_payload();
        if (!std::exchange(st.ids_learned, true) && setup.newest_id) {
          st.replay = sink::RelayReplay(static_cast<std::int64_t>(setup.newest_id->seq));
          st.series = setup.newest_id->series;
        }
        st.ready = true;
        st.connected = true;
        st.closed = false;
        st.rebuilding = false;
        st.start_error.clear();
        st.stream_problem.clear();
        st.check_stream = false;
        // Whatever the old connection had in flight has no answer coming: all of it again, after
        // a look at the stream.
        st.order.break_order();
        st.in_flight.clear();
        st.retry.clear();
        st.to_publish.clear();
        for (const EventRef& ref : st.tracker.unsettled_refs()) {
          st.tracker.find(ref)->in_flight = nullptr;
          st.to_publish.push_back(ref);
        }
      }
      st.changed.notify_all();
      st.gate->open();
    }

    bool closed = false;
    bool check_stream = false;
    std::string reason;
    {
      std::lock_guard lock(st.mu);
      closed = st.closed;
      check_stream = st.check_stream;
      if (closed) {
        st.rebuilding = true;
        reason = st.close_reason;
      }
    }
    if (closed) {
      // Repeated authentication failures, reconnection given up, a server's refusal: the client
      // never comes back from this state by itself.
      log::error(log::kNats, "NATS connection closed; building a new one",
                 {log::display("err", reason), log::u64("retry_ms", backoff.delay_ms())});
      drop_connection();
      if (!st.pause(backoff.delay())) break;
      backoff.failed();
      continue;
    }
    if (check_stream) {
      // Nobody answered for the subjects: the stream was deleted, or the server lost its store,
      // or the stream has no leader for the moment. Only a missing stream is created again.
      auto setup = connection->ensure_stream_again(st.settings);
      std::lock_guard lock(st.mu);
      st.check_stream = false;
      if (!setup) {
        st.stream_problem =
            "NATS stream " + st.settings.stream + " not usable: " + setup.error().message;
      } else {
        st.stream_problem.clear();
        if (setup->created) {
          log::warn(log::kNats, "the NATS stream was missing; created it again",
                    {log::str("stream", st.settings.stream)});
        }
      }
    }

    look_at_stream_tail(st, *connection);
    publish_due(st, *connection);

    std::unique_lock lock(st.mu);
    const auto now = Clock::now();
    NatsCounters snapshot = st.counters;
    snapshot.in_flight = st.tracker.unsettled();
    mirror.update(snapshot);
    if (st.full_since && !st.full_logged && now - *st.full_since >= kFullReportAfter) {
      st.full_logged = true;
      log::warn(
          log::kNats, "NATS in-flight bound reached; intake waits for acknowledgements",
          {log::u64("in_flight", st.tracker.unsettled()), log::boolean("connected", st.connected)});
    }
    auto wake_at = now + kTick;
    for (const auto& entry : st.retry)
      wake_at = std::min(wake_at, entry.first);
    if (st.order.broken() && st.next_look > now) wake_at = std::min(wake_at, st.next_look);
    st.work.wait_until(lock, wake_at, [&] {
      return st.stopping || st.closed || st.check_stream || st.look_due_locked(Clock::now()) ||
             (st.connected && !st.to_publish.empty() && !st.order.broken() &&
              !(st.refusing && Clock::now() < st.refused_until));
    });
  }
  drop_connection();
  NatsCounters snapshot = st.counters;
  snapshot.in_flight = st.tracker.unsettled();
  mirror.update(snapshot);
}

}  // namespace

std::unique_ptr<NatsSink> NatsSink::start(NatsSettings settings,
                                          std::shared_ptr<sink::IntakeGate> gate,
                                          std::uint64_t min_delay_ms, std::uint64_t max_delay_ms) {
  std::unique_ptr<NatsSink> sink(new NatsSink);
  sink->state_ =
      std::make_shared<State>(std::move(settings), std::move(gate), min_delay_ms, max_delay_ms);
  sink->threads_.start(sink->state_, "nats-sink", run_sink);
  return sink;
}

NatsSink::~NatsSink() {
  stop_thread();
}

void NatsSink::stop_thread() {
  threads_.stop(*state_);
}

bool NatsSink::offer(const sink::RelayFrame& frame) {
  State& st = *state_;
  std::vector<AckTracker::Event> events;
  std::uint64_t oversize = 0;
  bool notify = false;
  {
    std::lock_guard lock(st.mu);
    if (st.intake_closed) return false;
    if (!st.ready || st.refusing || st.at_bound_locked()) {
      st.refused_for_room_locked();
      if (st.ready && !st.refusing && !st.full_since) st.full_since = Clock::now();
      return false;
    }
    if (st.replay.judge(frame.seq) == sink::RelayReplay::Verdict::Restarted) {
      ++st.series;
      log::warn(log::kNats, "the relay's numbering restarted lower; new NATS message ids follow",
                {log::i64("seq", *frame.seq), log::u64("series", st.series)});
    }
    // A message id needs the relay's seq; a frame without one has nothing to publish.
    if (frame.events.empty() || !frame.seq || *frame.seq < 0) {
      st.tracker.skip(frame.position);
      return true;
    }
    events.reserve(frame.events.size());
    for (const sink::EventItem& item : frame.events) {
      if (static_cast<std::int64_t>(item->payload().size() + item->did().size() +
                                    kHeaderAllowance) > st.max_payload) {
        ++oversize;
        ++st.counters.oversize;
        // Its place is kept, settled, so that the indexes in message ids stay the event's.
        events.push_back({nullptr, nullptr, 0, 0, nullptr, 0, true});
        continue;
      }
      // Stored already, by another ingest or before a restart: its place is kept, settled.
      if (st.order.held(
              {static_cast<std::uint64_t>(*frame.seq), item->index_in_frame(), st.series})) {
        ++st.counters.held;
        events.push_back({nullptr, nullptr, 0, 0, nullptr, 0, true});
        continue;
      }
      const auto& subject = item->kind() == decode::EventKind::Commit
                                ? st.commit_subject(item->collection())
                            : item->kind() == decode::EventKind::Account ? st.account_subject
                                                                         : st.identity_subject;
      events.push_back(
          {item, subject, static_cast<std::uint64_t>(*frame.seq), st.series, nullptr, 0, false});
    }
    std::vector<EventRef> refs;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!events[i].settled) refs.push_back({frame.position, static_cast<std::uint32_t>(i)});
    }
    st.tracker.add(frame.position, *frame.seq, std::move(events));
    st.to_publish.insert(st.to_publish.end(), refs.begin(), refs.end());
    notify = !refs.empty();
  }
  if (oversize != 0) {
    log::warn_limited(log::kNats, "events too large for the NATS server dropped",
                      {log::i64("seq", *frame.seq), log::u64("events", oversize)});
  }
  if (notify) st.work.notify_one();
  return true;
}

void NatsSink::connection_starting(std::optional<std::int64_t> cursor) {
  std::lock_guard lock(state_->mu);
  // Without a cursor the relay starts where it likes, and another ingest may have published past
  // that already: frames in order up to the newest id in the stream are taken as a replay, not as
  // a relay whose numbering restarted lower.
  state_->replay.connection_starting(cursor.value_or(std::numeric_limits<std::int64_t>::min()));
}

bool NatsSink::accepting() const {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (!st.ready || st.refusing || st.intake_closed) return false;
  if (!st.at_bound_locked()) return true;
  // Intake asks before it connects as well as with each frame: waiting at the bound there is the
  // same wait, logged and shown by the health check alike.
  st.refused_for_room_locked();
  if (!st.full_since) st.full_since = Clock::now();
  return false;
}

std::uint64_t NatsSink::durable_position() const {
  std::lock_guard lock(state_->mu);
  return state_->tracker.durable_position();
}

std::string NatsSink::problem() const {
  const State& st = *state_;
  std::lock_guard lock(st.mu);
  if (!st.ready) return st.start_error.empty() ? "NATS sink starting" : st.start_error;
  if (st.rebuilding || st.closed) {
    return "NATS connection closed (" + st.close_reason + "); connecting again";
  }
  if (!st.connected) return "NATS connection lost; reconnecting";
  if (!st.stream_problem.empty()) return st.stream_problem;
  if (st.refusing) return "NATS stream " + st.settings.stream + " refuses events: " + *st.refusing;
  if (st.full_since && Clock::now() - *st.full_since >= kFullReportAfter) {
    return "NATS in-flight bound reached: " + std::to_string(st.tracker.unsettled()) +
           " events await acknowledgement";
  }
  return {};
}

void NatsSink::finish(Clock::time_point deadline) {
  State& st = *state_;
  NatsCounters counters;
  std::optional<std::int64_t> durable_seq;
  bool settled = false;
  {
    std::unique_lock lock(st.mu);
    st.intake_closed = true;
    settled = st.changed.wait_until(lock, deadline, [&] { return st.tracker.unsettled() == 0; });
    counters = st.counters;
    counters.in_flight = st.tracker.unsettled();
    durable_seq = st.tracker.durable_seq();
  }
  if (settled) {
    log::info(log::kNats, "NATS sink stopped",
              {log::i64("seq", durable_seq.value_or(-1)),
               log::u64("acknowledged", counters.acknowledged)});
  } else {
    log::warn(log::kNats,
              "NATS acknowledgements still missing at stop; they are published again at the "
              "next start",
              {log::u64("in_flight", counters.in_flight)});
  }
  stop_thread();
}

NatsCounters NatsSink::counters() const {
  std::lock_guard lock(state_->mu);
  NatsCounters out = state_->counters;
  out.in_flight = state_->tracker.unsettled();
  return out;
}

bool NatsSink::wait_until_ready(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->ready; });
}

bool NatsSink::wait_until_settled(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_until(lock, deadline,
                                    [&] { return state_->tracker.unsettled() == 0; });
}

void close_nats_library() {
  nats_CloseAndWait(2000);
}

}  // namespace tarnwell::nats
