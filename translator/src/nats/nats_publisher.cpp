/*
 * Sends frames to JetStream without waiting for the answers, and repeats what was refused,
 * unconfirmed or overdue. try_publish_frame() counts a frame in the tracker and hands its messages
 * to the client; on_ack() settles each answer or parks the message in Core::retry; the worker
 * thread sends parked messages again. Core's mutex guards the state these threads share, and
 * client callbacks reach Core through a registry number. A message belongs to the client while its
 * answer is pending and to Core::retry between attempts.
 */
#include "nats/nats_publisher.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nats/ack_tracker.hpp"
#include "nats/nats_metrics.hpp"
#include "nats/nats_stream_setup.hpp"
#include "nats/nats_subjects.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell::nats {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A refused publish is repeated after this pause, so a stream without a leader is not flooded.
constexpr milliseconds kRetryPause{250};
// Waiting at the bound shorter than this is ordinary back-pressure, not worth a WARN line.
constexpr milliseconds kFullReportAfter{1000};
// Room for publishes made while the connection is down, replayed by the client on reconnect.
constexpr int kReconnectBufferBytes = 64 << 20;

// Reads the id back from the message's own header, so an answer can be matched to its frame
// without a separate table. A message without the header gives an empty result.
std::optional<MessageIdParts> id_of(natsMsg* msg) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &value) != NATS_OK || value == nullptr) return {};
  return parse_message_id(value);
}

// Goes into log lines and error texts, so each URL passes through redact_userinfo() first.
std::string server_list(const NatsSettings& settings) {
  std::string out;
  for (const auto& url : settings.servers) {
    if (!out.empty()) out += ',';
    out += redact_userinfo(url);
  }
  return out;
}

}  // namespace

// Held by shared pointer, so a client callback that has already found it can finish while the
// publisher is being destroyed.
struct NatsPublisher::Core {
  Core(const NatsSettings& settings, std::optional<std::uint64_t> start)
      : tracker(start),
        max_in_flight(settings.max_in_flight),
        ack_timeout(milliseconds(settings.ack_timeout_ms)) {}
  ~Core() {
    for (auto& entry : retry)
      natsMsg_Destroy(entry.second);
  }

  // The test is made before a frame is taken, not per event: with a bound of 1000 and 999 in
  // flight, a frame of 50 still goes in and makes 1049.
  bool has_room() const { return !intake_closed && tracker.events_in_flight() < max_in_flight; }
  // Keeps `msg` to publish again after a pause; a second copy of one id is left to the caller.
  void keep_for_retry(const MessageIdParts& id, natsMsg*& msg, Clock::time_point not_before) {
    // Nulling the caller's pointer marks the change of owner, so the destroy that follows in the
    // caller does nothing. If the id is already parked, the pointer stays and the caller frees
    // that copy.
    if (retry.emplace(id, msg).second) msg = nullptr;
    retry_not_before = not_before;
  }
  // Parked events are subtracted because no answer can come for them; only events still with the
  // client can be overdue. While disconnected nothing counts as overdue, as the reconnect triggers
  // the repeat itself.
  bool acks_overdue(Clock::time_point now) const {
    return connected && tracker.events_in_flight() > retry.size() &&
           now - last_progress >= ack_timeout;
  }
  // After an acknowledgement: the callback to run (outside the lock) if a caller awaits room.
  // Only once a quarter of the bound is free: a waiter woken for every acknowledgement would take
  // one frame per wake-up and cost a thread switch per frame.
  std::function<void()> room_news() {
    // With a bound of 1000 the limit is 1000 - 250 - 1 = 749, so the callback is handed out once
    // 749 or fewer are in flight. With a bound of 1 it is 0, so the news still comes.
    if (!waiting_for_room || !has_room() ||
        tracker.events_in_flight() > max_in_flight - max_in_flight / 4 - 1) {
      return {};
    }
    // Cleared so that one Full answer leads to one callback; the next Full sets it again.
    waiting_for_room = false;
    if (full_logged) {
      log::info(log::kNats, "NATS in-flight bound cleared; intake resumes",
                {log::u64("in_flight", tracker.events_in_flight())});
    }
    full_since.reset();
    full_logged = false;
    return room_callback;
  }

  // Guards the mutable members below. Client calls and the room callback are made without it,
  // since on_ack() needs it on a client thread.
  mutable std::mutex mu;
  std::condition_variable changed;      // acknowledgements, for flush() and wait_for_room()
  std::condition_variable worker_wake;  // work for the repeat worker before its next tick
  AckTracker tracker;
  // Events owned by us between attempts, in relay order so repeats keep that order.
  std::map<MessageIdParts, natsMsg*> retry;
  // One pause shared by the whole map: a newly parked message also delays those already waiting.
  Clock::time_point retry_not_before{};
  // Time of the last acknowledgement, moved forward too when a frame enters an empty pipeline and
  // when overdue events are taken back.
  Clock::time_point last_progress = Clock::now();
  // Set by the first Full answer of a wait and cleared by room_news(); the WARN line and health()
  // measure from it.
  std::optional<Clock::time_point> full_since;
  bool full_logged = false;
  bool failure_logged = false;
  bool waiting_for_room = false;
  // Starts true because the core exists before the connection does, and start() hands out no
  // publisher unless connecting succeeded.
  bool connected = true;
  // Set by the client's callback and consumed by the worker, so a reconnect during a worker pass
  // is handled on the next one.
  bool reconnected = false;
  bool stopping = false;
  bool intake_closed = false;
  std::function<void()> room_callback;
  // Its in_flight member is not maintained here; readers fill it in from the tracker on their own
  // copy.
  NatsCounters counters;
  const std::uint64_t max_in_flight;
  const Clock::duration ack_timeout;
};

namespace {

using Core = NatsPublisher::Core;

// The client calls back with a plain pointer that may outlive the publisher; callbacks look the
// core up by a number never reused, and do nothing once it is gone.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<std::uintptr_t, std::shared_ptr<Core>>& registry() {
  static std::unordered_map<std::uintptr_t, std::shared_ptr<Core>> cores;
  return cores;
}
// Numbers start at 1, and the static counter is read and raised under the registry's mutex. The
// number travels through the client as a void pointer and is never dereferenced.
std::uintptr_t register_core(std::shared_ptr<Core> core) {
  static std::uintptr_t next = 0;
  std::lock_guard lock(registry_mutex());
  registry().emplace(++next, std::move(core));
  return next;
}
// Returns a shared pointer, not a reference, so the core stays alive after the registry lock is
// released.
std::shared_ptr<Core> find_core(void* closure) {
  std::lock_guard lock(registry_mutex());
  const auto it = registry().find(reinterpret_cast<std::uintptr_t>(closure));
  return it == registry().end() ? nullptr : it->second;
}

// The handler owns `msg` and must free it on every path. Either keep_for_retry() takes it and
// nulls the pointer, or the destroy below the branches frees it, also when the core is gone.
void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  const auto core = find_core(closure);
  const auto id = core ? id_of(msg) : std::nullopt;
  std::function<void()> room;
  if (core) {
    std::lock_guard lock(core->mu);
    if (ack != nullptr && ack->Duplicate && ack->Sequence == 0) {
      // A clustered stream answers a repeat whose first copy is still being replicated as a
      // duplicate of sequence 0: nothing is stored yet, and the first copy may still be lost
      // with a leader change. Only a later repeat's answer naming a sequence proves it stored.
      ++core->counters.unconfirmed;
      if (id) core->keep_for_retry(*id, msg, Clock::now() + kRetryPause);
    } else if (ack != nullptr) {
      ++core->counters.acknowledged;
      // The tracker is told the frame's sequence number only, so an answer naming a stored
      // duplicate settles the event just as a first store does.
      if (id) core->tracker.ack(id->seq);
      core->last_progress = Clock::now();
      // Allows the next refusal a WARN line again, so a run of refusals logs one line and not one
      // per event.
      core->failure_logged = false;
      room = core->room_news();
    } else {
      ++core->counters.failed;
      if (!core->failure_logged && error != nullptr) {
        core->failure_logged = true;
        log::warn(log::kNats, "NATS refused a publish; repeating it",
                  {log::display("error", error->ErrText != nullptr ? error->ErrText : "")});
      }
      if (id) core->keep_for_retry(*id, msg, Clock::now() + kRetryPause);
    }
  }
  natsMsg_Destroy(msg);
  if (core) core->changed.notify_all();
  // Run after the lock is released, so a callback that calls back into the publisher cannot
  // deadlock on the core's mutex.
  if (room) room();
}

// Clearing the flag stops the worker's repeats and overdue checks. New frames are still taken up
// to the bound, and the client buffers them.
void on_disconnected(natsConnection*, void* closure) {
  const auto core = find_core(closure);
  if (!core) return;
  std::lock_guard lock(core->mu);
  core->connected = false;
  log::warn(log::kNats, "lost the NATS connection; reconnecting",
            {log::u64("in_flight", core->tracker.events_in_flight())});
}

void on_reconnected(natsConnection* connection, void* closure) {
  const auto core = find_core(closure);
  if (!core) return;
  // Starts empty, so a failed look-up logs an empty server and not stray memory.
  char url[512] = "";
  natsConnection_GetConnectedUrl(connection, url, sizeof url);
  {
    std::lock_guard lock(core->mu);
    core->connected = true;
    core->reconnected = true;
    log::info(log::kNats, "reconnected to NATS; publishing unacknowledged events again",
              {log::display("server", redact_userinfo(url)),
               log::u64("in_flight", core->tracker.events_in_flight())});
  }
  core->worker_wake.notify_all();
}

void on_closed(natsConnection*, void* closure) {
  const auto core = find_core(closure);
  if (!core) return;
  std::lock_guard lock(core->mu);
  core->connected = false;
}

// Each step runs only while the status is still OK, so the first failure is the one reported. On
// success the caller owns the options; on failure they are destroyed here.
Result<natsOptions*, Error> connection_options(const NatsSettings& settings, void* closure) {
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  std::vector<const char*> urls;
  for (const auto& url : settings.servers)
    urls.push_back(url.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  // A negative count means no limit on attempts, so an outage of any length ends in a reconnect
  // and not in a closed connection.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 250);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
  // With a ping every 10 seconds and 2 allowed to go unanswered, a link that died silently is
  // noticed after roughly 30 seconds.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 10000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, on_disconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, on_reconnected, closure);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options, on_closed, closure);
  if (s == NATS_OK && !settings.credentials_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options, settings.credentials_file.c_str(),
                                                nullptr);
  }
  if (s == NATS_OK && !settings.tls_ca_file.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca_file.c_str());
    }
  }
  if (s != NATS_OK) {
    const std::string text = nats_error_text(s);
    natsOptions_Destroy(options);
    return Err(Error{"NATS connection options: " + text, {}});
  }
  return options;
}

}  // namespace

// An early return destroys the half-built publisher, whose destructor unregisters the core and
// frees whatever was opened. The worker is not joinable then and is skipped.
Result<std::unique_ptr<NatsPublisher>, Error> NatsPublisher::start(
    const NatsSettings& settings, std::optional<std::uint64_t> resume_cursor) {
  std::unique_ptr<NatsPublisher> publisher(new NatsPublisher);
  publisher->settings_ = settings;
  publisher->core_ = std::make_shared<Core>(settings, resume_cursor);
  // Must come before connecting, because the closure given to the client is this registration
  // number.
  publisher->registration_ = register_core(publisher->core_);
  void* closure = reinterpret_cast<void*>(publisher->registration_);

  auto options = connection_options(settings, closure);
  if (!options) return Err(std::move(options).error());
  natsStatus s = natsConnection_Connect(&publisher->connection_, *options);
  // The connection keeps its own copy of the options, so they are freed whether or not connecting
  // worked.
  natsOptions_Destroy(*options);
  if (s != NATS_OK) {
    return Err(
        Error{"connect to NATS at " + server_list(settings) + ": " + nats_error_text(s), {}});
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.PublishAsync.AckHandler = on_ack;
  js_options.PublishAsync.AckHandlerClosure = closure;
  s = natsConnection_JetStream(&publisher->js_, publisher->connection_, &js_options);
  if (s != NATS_OK) return Err(Error{"NATS JetStream context: " + nats_error_text(s), {}});

  auto setup = ensure_stream(publisher->js_, settings);
  if (!setup) return Err(std::move(setup).error());
  log::info(log::kNats,
            *setup == StreamSetup::Created ? "created the NATS stream" : "using the NATS stream",
            {log::str("stream", settings.stream), log::display("servers", server_list(settings)),
             log::str("subjects", settings.subject_prefix + ".>")});
  // Started last, since the worker uses js_ and the raw publisher pointer; the destructor joins it
  // before either goes away.
  publisher->worker_ = std::thread([raw = publisher.get()] { raw->run_worker(); });
  return publisher;
}

// The order matters: the worker is joined first because it publishes through js_, then the core
// leaves the registry so late callbacks find nothing, and the context is freed before its
// connection. Events still unacknowledged are not waited for; call flush() first for that.
NatsPublisher::~NatsPublisher() {
  if (worker_.joinable()) {
    {
      std::lock_guard lock(core_->mu);
      core_->stopping = true;
    }
    core_->worker_wake.notify_all();
    worker_.join();
  }
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(registration_);
  }
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

PublishOutcome NatsPublisher::try_publish_frame(std::uint64_t seq,
                                                std::span<const NatsEvent> events) {
  Core& core = *core_;
  {
    std::lock_guard lock(core.mu);
    const auto last = core.tracker.watermark();
    // Turns away frames already settled before any message is built. Frames taken but not yet
    // acknowledged lie above the watermark and are caught by begin_frame() further down.
    if (last && seq <= *last) return PublishOutcome::Stale;
    if (core.intake_closed) return PublishOutcome::Full;
    if (!core.has_room()) {
      // Asks room_news() for a callback; without it the caller would hear nothing when room
      // appears.
      core.waiting_for_room = true;
      if (!core.full_since) core.full_since = Clock::now();
      return PublishOutcome::Full;
    }
  }

  // Messages are built outside the lock; acknowledgements only ever add room meanwhile.
  const std::int64_t max_payload = natsConnection_GetMaxPayload(connection_);
  std::vector<std::pair<MessageIdParts, natsMsg*>> messages;
  messages.reserve(events.size());
  std::uint64_t oversize = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const NatsEvent& event = events[i];
    // Headers take well under 256 bytes beside the DID.
    if (static_cast<std::int64_t>(event.payload.size() + event.did.size() + 256) > max_payload) {
      ++oversize;
      continue;
    }
    // The index is the place in `events`, not in `messages`. If event 1 of 3 is dropped, the ids
    // are seq:0 and seq:2 and the frame counts 2 messages, so an event keeps its id when the frame
    // is published again.
    const MessageIdParts id{seq, static_cast<std::uint32_t>(i)};
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, event.subject.c_str(), nullptr, event.payload.data(),
                                  static_cast<int>(event.payload.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMsgIdHeader, message_id(seq, id.index).c_str());
    if (s == NATS_OK && !event.did.empty()) {
      s = natsMsgHeader_Set(msg, kDidHeader, std::string(event.did).c_str());
    }
    if (s != NATS_OK) {
      // Only memory exhaustion fails here; the event cannot be kept.
      natsMsg_Destroy(msg);
      ++oversize;
      continue;
    }
    messages.emplace_back(id, msg);
  }

  {
    std::lock_guard lock(core.mu);
    core.counters.oversize += oversize;
    // Must precede the publishing, as an answer can arrive on a client thread before the publish
    // call returns, and the tracker has to know the frame by then. The count leaves out dropped
    // events, which would otherwise hold the watermark back for good.
    if (!core.tracker.begin_frame(seq, static_cast<std::uint32_t>(messages.size()))) {
      for (auto& entry : messages)
        natsMsg_Destroy(entry.second);
      return PublishOutcome::Stale;
    }
    // True when nothing else was in flight. The overdue clock restarts here, or the idle time
    // before this frame would count against it.
    if (core.tracker.events_in_flight() == messages.size()) core.last_progress = Clock::now();
  }
  if (oversize != 0) {
    log::warn(
        log::kNats, "events too large for the NATS server dropped",
        {log::u64("seq", seq), log::u64("events", oversize), log::i64("max_payload", max_payload)});
  }

  std::vector<std::pair<MessageIdParts, natsMsg*>> refused;
  for (auto& [id, msg] : messages) {
    // On success the client takes the message and nulls the pointer; on refusal it stays ours and
    // is parked for the worker.
    if (js_PublishMsgAsync(js_, &msg, nullptr) != NATS_OK) refused.emplace_back(id, msg);
  }
  {
    std::lock_guard lock(core.mu);
    core.counters.published += messages.size() - refused.size();
    core.counters.failed += refused.size();
    for (auto& entry : refused)
      core.retry.insert(entry);
    if (!refused.empty()) core.retry_not_before = Clock::now() + kRetryPause;
  }
  // Refused messages do not change the answer: they are parked and still count as in flight, so
  // the caller must not offer the frame again.
  return PublishOutcome::Accepted;
}

void NatsPublisher::run_worker() {
  Core& core = *core_;
  // A quarter of the timeout within 20 to 500 ms: a timeout of 1000 ms gives 250, 40 gives 20
  // instead of 10, and 5000 gives 500 instead of 1250.
  const auto tick =
      std::clamp<Clock::duration>(core.ack_timeout / 4, milliseconds(20), milliseconds(500));
  NatsMetricsMirror mirror;
  // Held through the loop except while waiting and around the client calls, so acknowledgements
  // can proceed during those.
  std::unique_lock lock(core.mu);
  while (!core.stopping) {
    // Woken by reconnects and the stop; repeats wait their pause anyway, so the tick serves them.
    core.worker_wake.wait_for(lock, tick);
    if (core.stopping) break;
    const auto now = Clock::now();
    NatsCounters snapshot = core.counters;
    snapshot.in_flight = core.tracker.events_in_flight();
    mirror.update(snapshot);

    if (core.full_since && !core.full_logged && now - *core.full_since >= kFullReportAfter) {
      core.full_logged = true;
      log::warn(log::kNats, "NATS in-flight bound reached; intake waits for acknowledgements",
                {log::u64("in_flight", core.tracker.events_in_flight()),
                 log::boolean("connected", core.connected)});
    }

    // After a reconnect the acknowledgements of earlier publishes are lost with the old
    // connection; overdue ones may have been lost on the way. Take them all back and repeat them.
    bool take_back = std::exchange(core.reconnected, false);
    if (!take_back && core.acks_overdue(now)) {
      take_back = true;
      // Gives the repeats a full timeout of their own; otherwise the next tick would find them
      // overdue again.
      core.last_progress = now;
      log::warn(log::kNats, "NATS acknowledgements overdue; publishing unacknowledged events again",
                {log::u64("in_flight", core.tracker.events_in_flight())});
    }
    if (take_back) {
      lock.unlock();
      natsMsgList pending{};
      // Moves the unanswered messages out of the client's pending list into ours. Those not
      // parked, for lack of an id or because the id is parked already, are freed with the list.
      const bool got = js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK;
      lock.lock();
      for (int i = 0; got && i < pending.Count; ++i) {
        if (const auto id = id_of(pending.Msgs[i])) {
          // Passing the current value leaves any running pause as it is, so without one the
          // messages go out in this same pass.
          core.keep_for_retry(*id, pending.Msgs[i], core.retry_not_before);
        }
      }
      if (got) natsMsgList_Destroy(&pending);
    }

    if (core.retry.empty() || !core.connected || now < core.retry_not_before) continue;
    // The whole map is taken out so that on_ack() can park new messages while this batch is sent
    // unlocked.
    auto batch = std::exchange(core.retry, {});
    lock.unlock();
    std::uint64_t sent = 0;
    auto next = batch.begin();
    for (; next != batch.end(); ++next) {
      // Stops at the first refusal to keep relay order. If the third of five is refused, two count
      // as sent, one failure is counted and three go back to wait out the pause.
      if (js_PublishMsgAsync(js_, &next->second, nullptr) != NATS_OK) break;
      ++sent;
    }
    lock.lock();
    core.counters.published += sent;
    core.counters.republished += sent;
    if (next != batch.end()) {
      ++core.counters.failed;
      core.retry.insert(next, batch.end());
      core.retry_not_before = now + kRetryPause;
    }
  }
}

// Woken by on_ack(). After close_intake() there is never room, so the call runs to its timeout and
// returns false.
bool NatsPublisher::wait_for_room(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mu);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->has_room(); });
}

// A copy already handed out by room_news() may still run after the callback is replaced or
// cleared, so whatever it captures must survive that.
void NatsPublisher::set_room_callback(std::function<void()> callback) {
  std::lock_guard lock(core_->mu);
  core_->room_callback = std::move(callback);
}

void NatsPublisher::close_intake() {
  std::lock_guard lock(core_->mu);
  core_->intake_closed = true;
}

// Parked events count as in flight too, so success means the server confirmed them as well. Unless
// intake is closed or the pump has stopped, new frames can keep the count above zero.
bool NatsPublisher::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mu);
  return core_->changed.wait_for(lock, timeout,
                                 [&] { return core_->tracker.events_in_flight() == 0; });
}

std::optional<std::uint64_t> NatsPublisher::watermark() const {
  std::lock_guard lock(core_->mu);
  return core_->tracker.watermark();
}

// Works on a copy taken under one lock, so the totals and the number in flight belong to the same
// moment.
NatsCounters NatsPublisher::counters() const {
  std::lock_guard lock(core_->mu);
  NatsCounters out = core_->counters;
  out.in_flight = core_->tracker.events_in_flight();
  return out;
}

bool NatsPublisher::connected() const {
  std::lock_guard lock(core_->mu);
  return core_->connected;
}

// The first matching reason wins, with a lost connection ahead of the back-pressure and late
// answers it may cause. A full bound is reported only after a second, so short waits do not flip
// the state.
NatsHealth NatsPublisher::health() const {
  std::lock_guard lock(core_->mu);
  const auto now = Clock::now();
  if (!core_->connected) return {false, "NATS connection lost; reconnecting"};
  if (core_->full_since && now - *core_->full_since >= kFullReportAfter) {
    return {false,
            "NATS in-flight bound reached: " + std::to_string(core_->tracker.events_in_flight()) +
                " events await acknowledgement"};
  }
  if (core_->acks_overdue(now)) return {false, "NATS acknowledgements overdue"};
  return {};
}

}  // namespace tarnwell::nats
