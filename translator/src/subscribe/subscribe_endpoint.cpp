/*
 * Runs the subscribe endpoint on one thread with its own io_context. run() accepts connections and
 * admit() takes a handshake slot for each; serve_connection() then reads the request and either
 * refuses it or hands over to upgraded(), which keeps a ClientSession until the client leaves.
 * Beside them drain_hub() ticks the hub's clock. They share one State, which is touched on that
 * thread alone while it runs, except for `drained` and its mutex. stop() posts the shutdown to the
 * thread, waits for the sessions, joins and only then tears the State down.
 */
#include "subscribe/subscribe_endpoint.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/os_error.hpp"
#include "net/accept_retry.hpp"
#include "net/descriptor_budget.hpp"
#include "net/listener.hpp"
#include "subscribe/client_session.hpp"
#include "subscribe/handshake_gate.hpp"
#include "subscribe/live_hub.hpp"
#include "subscribe/refusal_log.hpp"
#include "subscribe/request_size.hpp"
#include "subscribe/upgrade_request.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/status_facts.hpp"

namespace tarnwell::subscribe {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first element of the awaited tuple instead of being thrown, so each
// await has to look at its own.
constexpr auto await_result = asio::as_tuple(asio::use_awaitable);

using request_size::kMaxRequestBytes;
// What a client may send after its request before the 101 (its first frames): one read's worth.
constexpr std::size_t kEarlyBytes = 64 * 1024;
// The whole handshake, from the connection to the 101 or the refusal: a request of
// kMaxRequestBytes takes a link of 50 KB/s.
constexpr std::chrono::seconds kHandshakeTime{10};
// How long accepts pause before the open descriptors are counted again.
constexpr std::chrono::milliseconds kRoomPoll{100};
// The journal's blocks kept for replaying clients (about 60,000 events).
constexpr std::size_t kJournalBlockBytes = std::size_t{32} << 20;

}  // namespace

// What the endpoint and its coroutines share. The first four members must stay declared in this
// order: the hub's initializer reads `settings`, and the context is built from the hub, the
// settings and the stamp.
struct SubscribeEndpoint::State {
  State(SubscribeSettings s, const EventRing::Sender& sender, const journal::JournalStore* j,
        std::shared_ptr<const sink::NewestStamp> newest)
      : settings(std::move(s)),
        newest_stamp(std::move(newest)),
        hub(sender.subscribe(/*monitored=*/false),
            static_cast<std::size_t>(EventRing::rounded_capacity(sender)), j != nullptr,
            static_cast<std::size_t>(settings.max_client_buffer_bytes)),
        context{hub,
                HubClock(hub),
                j,
                j != nullptr ? std::make_unique<JournalReader>(*j, kJournalBlockBytes) : nullptr,
                settings,
                *newest_stamp} {}

  SubscribeSettings settings;
  std::shared_ptr<const sink::NewestStamp> newest_stamp;
  LiveHub hub;
  SessionContext context;
  // Clients past their 101. The size is what max_clients is compared with, and an empty set is
  // what stop() waits for.
  std::set<std::shared_ptr<ClientSession>> sessions;
  // Sockets still in their handshake, each living in the frame of its serve_connection(). A list,
  // so that the iterator kept there stays valid while other connections come and go.
  std::list<tcp::socket*> handshakes;
  HandshakeGate gate{settings.max_handshakes, settings.max_handshakes_per_address};
  // Null until run() has bound the address.
  std::unique_ptr<tcp::acceptor> acceptor;
  // Set and read on the endpoint's thread, so it needs no lock.
  bool stopping = false;

  std::mutex mutex;  // guards `drained` for stop()'s wait
  std::condition_variable drained_changed;
  bool drained = false;

  // The coroutines hold this state and the sessions; a coroutine suspended when the thread ends
  // lives in the io_context's pending work, a cycle that only destroying the io_context breaks.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::thread thread;

  // Once the thread has ended: every suspended coroutine goes with the io_context, and with them
  // the sessions (their journal readers too, while the journal is still open).
  void tear_down() {
    // Already done: the destructor calls this again after stop().
    if (!io) return;
    // The journal's reads in flight hold the clients awaiting them: they go first, with the
    // reader's thread, while the endpoint's io_context they would resume on is still there.
    if (context.journal_reader) context.journal_reader->stop();
    // The acceptor goes before the io_context it belongs to. Clearing the two containers only
    // drops references: the suspended coroutines still own their sockets and sessions until
    // io.reset() destroys them.
    acceptor.reset();
    handshakes.clear();
    sessions.clear();
    io.reset();
    // Last, when the coroutines that could still refer to the reader are gone.
    context.journal_reader.reset();
  }

  void note_session_end() {
    // Handshakes are not waited for: stop() closes their sockets, and upgraded() starts no session
    // once `stopping` is set.
    if (!stopping || !sessions.empty()) return;
    std::lock_guard lock(mutex);
    drained = true;
    drained_changed.notify_all();
  }
};

namespace {

void refuse(std::string_view reason) {
  metrics::subscribe_refusals().with(reason).inc();
}

// A refusal written before anything is read: a new connection's send buffer takes it whole, so
// no coroutine is started for a connection that is not let in.
void refuse_at_once(tcp::socket& socket, const Refusal& refusal) {
  boost::system::error_code ignored;
  const std::string response = refusal_response(refusal);
  // Non-blocking, so that a client cannot hold up the accept loop, which runs this inline.
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(response), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Takes a handshake slot for a new connection, or refuses it with 503.
std::optional<HandshakeGate::Slot> admit(SubscribeEndpoint::State& state, tcp::socket& socket) {
  boost::system::error_code ec;
  // Fails when the client has already gone; the connection is then dropped without counting a
  // refusal.
  const auto peer = socket.remote_endpoint(ec);
  if (ec) {
    socket.close(ec);
    return std::nullopt;
  }
  auto slot = state.gate.enter(peer.address());
  if (slot) return std::move(slot).value();
  const bool address = slot.error() == HandshakeGate::Full::Address;
  refuse(address ? "too_many_handshakes_from_address" : "too_many_handshakes");
  log::warn_limited(log::kSubscribe,
                    address ? "subscribe connection refused: too many handshakes from its address"
                            : "subscribe connection refused: too many handshakes",
                    {log::display("addr", peer.address().to_string())});
  refuse_at_once(socket,
                 {http::status::service_unavailable,
                  address ? "too many connections from your address in their handshake: at most " +
                                std::to_string(state.gate.max_per_address())
                          : "too many connections in their handshake: at most " +
                                std::to_string(state.gate.max_handshakes()) + "; try again"});
  return std::nullopt;
}

asio::awaitable<void> write_and_close(tcp::socket& socket, const std::string& bytes) {
  // The result is ignored because the socket is closed either way. The handshake's deadline still
  // runs here, so a client that does not read its refusal is cut off by the timer.
  co_await asio::async_write(socket, asio::buffer(bytes), await_result);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Answers 101 and serves the client until it leaves. The handshake's time limit watches
// `socket` until the answer is written; the session takes it then.
asio::awaitable<void> upgraded(std::shared_ptr<SubscribeEndpoint::State> state, tcp::socket& socket,
                               Upgrade upgrade, boost::beast::flat_buffer& early,
                               const std::function<void()>& done_handshaking) {
  const std::string response = switching_protocols(upgrade);
  auto [write_ec, written] =
      co_await asio::async_write(socket, asio::buffer(response), await_result);
  // Before the socket is moved into the session: until this call the timer and the `handshakes`
  // list work on this one by its address.
  done_handshaking();
  // The deadline or stop() may have closed the socket during the write. A session begun after
  // stop() went through `sessions` would not be told to go away.
  if (write_ec || !socket.is_open() || state->stopping) co_return;

  // What the client sent behind its request, already read along with it. The view points into
  // serve_connection()'s buffer, which lives until this coroutine returns.
  const auto data = early.data();
  const std::string_view early_bytes(static_cast<const char*>(data.data()), data.size());
  const auto session = std::make_shared<ClientSession>(state->context, std::move(socket),
                                                       std::move(upgrade), early_bytes);
  // Nothing suspends between the check of `stopping` and this insert, so the shutdown posted by
  // stop() cannot fall between them and miss the session.
  state->sessions.insert(session);
  log::debug_limited(log::kSubscribe, "subscribe client connected");
  co_await session->run();
  // Erased first: note_session_end() reports only when the set is empty.
  state->sessions.erase(session);
  state->note_session_end();
}

// Reads the upgrade request, answers it and serves the client.
asio::awaitable<void> serve_connection(std::shared_ptr<SubscribeEndpoint::State> state,
                                       tcp::socket socket, HandshakeGate::Slot slot) {
  boost::system::error_code ignored;
  // Small frames go out at once instead of waiting for earlier data to be acknowledged.
  socket.set_option(tcp::no_delay(true), ignored);
  auto handshake = state->handshakes.insert(state->handshakes.end(), &socket);
  asio::steady_timer deadline(socket.get_executor(), kHandshakeTime);
  bool timed_out = false;
  // Closing the socket is what wakes the coroutine: its pending read or write fails. `timed_out`
  // then tells this from a failure on the client's side.
  deadline.async_wait([&socket, &timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    boost::system::error_code ignored_close;
    socket.close(ignored_close);
  });
  bool handshaking = true;
  // Ends the handshake's hold on the connection: the timer, the list entry and the gate's slot. A
  // served client therefore takes no handshake slot. Further calls do nothing.
  const std::function<void()> done_handshaking = [&] {
    if (!handshaking) return;
    handshaking = false;
    deadline.cancel();
    state->handshakes.erase(handshake);
    slot.release();
  };

  // Room for the largest request and the early frames together, so frames sent right behind a long
  // request still fit.
  boost::beast::flat_buffer buffer(kMaxRequestBytes + kEarlyBytes);
  http::request_parser<http::empty_body> parser;
  // Beast's default limit of 8 KiB would be too small for long lists of filters.
  parser.header_limit(kMaxRequestBytes);
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, await_result);
  // The answer to a refused request. Built here, outside any co_await expression: g++ 12
  // mishandles temporaries that live across a suspension.
  std::string refusal;
  if (ec) {
    // No answer is built, as the timer has already closed the socket; the empty `refusal` skips
    // the write below.
    if (timed_out) {
      refuse("handshake_timeout");
    } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse("request_too_large");
      refusal = refusal_response(
          {http::status::request_header_fields_too_large,
           "request line and headers over " + std::to_string(kMaxRequestBytes) +
               " bytes (room for " + std::to_string(kMaxWantedDids) + " wantedDids and " +
               std::to_string(kMaxWantedCollections) + " wantedCollections)"});
    } else if (ec != http::error::end_of_stream && ec != asio::error::eof) {
      refuse("bad_request");
      refusal = refusal_response({http::status::bad_request, "malformed HTTP request"});
    }
  } else {
    auto upgrade = check_upgrade(parser.get());
    // Checked after the request itself, so a faulty request gets its own error even when the
    // server is full. Replacing the good result with an error sends both cases down the one
    // refusal path below.
    if (upgrade && (state->stopping || state->sessions.size() >= state->settings.max_clients)) {
      upgrade = Err(Refusal{http::status::service_unavailable,
                            state->stopping ? "the server is shutting down"
                                            : "too many clients: this server takes " +
                                                  std::to_string(state->settings.max_clients)});
    }
    if (upgrade) {
      co_await upgraded(state, socket, std::move(upgrade).value(), buffer, done_handshaking);
      co_return;
    }
    // The metric's label follows from the status: 503 counts as too_many_clients, whether full or
    // stopping, 400 as bad_request and any other as not_websocket.
    const http::status status = upgrade.error().status;
    refuse(status == http::status::service_unavailable ? "too_many_clients"
           : status == http::status::bad_request       ? "bad_request"
                                                       : "not_websocket");
    if (status == http::status::bad_request) {
      log_refusal(socket, static_cast<std::uint16_t>(status), upgrade.error().reason);
    }
    refusal = refusal_response(upgrade.error());
  }
  // The slot is kept until the answer is written, so connections being refused still count against
  // the gate's limits.
  if (!refusal.empty()) co_await write_and_close(socket, refusal);
  done_handshaking();
}

asio::awaitable<void> drain_hub(std::shared_ptr<SubscribeEndpoint::State> state) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  HubClock& clock = state->context.clock;
  // Lets hurry() reach the timer and cut a wait short. The timer lives in this frame, so it is
  // detached again before the coroutine returns.
  clock.attach(&tick);
  for (;;) {
    tick.expires_after(clock.next_delay());
    // Cut short by hurry(): a tick all the same.
    auto [ec] = co_await tick.async_wait(await_result);
    // A cancelled wait goes on to tick; another error, or `stopping`, ends the loop.
    if (state->stopping || (ec && ec != asio::error::operation_aborted)) break;
    // False ends the draining for good: only the constructor starts this coroutine.
    if (!clock.tick()) break;
  }
  clock.attach(nullptr);
}

}  // namespace

SubscribeEndpoint::SubscribeEndpoint(SubscribeSettings settings, const EventRing::Sender& sender,
                                     const journal::JournalStore* journal,
                                     std::shared_ptr<const sink::NewestStamp> newest_stamp)
    : state_(
          std::make_shared<State>(std::move(settings), sender, journal, std::move(newest_stamp))) {
  metrics::subscribe_clients().set(0);
  metrics::subscribe_clients_replaying().set(0);
  metrics::subscribe_events_sent();
  metrics::subscribe_bytes_sent();
  metrics::subscribe_disconnections();
  metrics::subscribe_refusals();
  metrics::subscribe_messages_ignored();
  metrics::subscribe_cursor_shortfalls();
  metrics::subscribe_journal_catch_ups();
  // Only queued here: it first runs when the thread below enters io->run(), so it does not race
  // with the constructor.
  asio::co_spawn(*state_->io, drain_hub(state_), asio::detached);
  // Work guard: the thread runs until stop(), also between tasks.
  state_->thread = std::thread([state = state_.get()] {
    ::pthread_setname_np(::pthread_self(), "subscribe");
    // The thread holds State by plain pointer. That is enough because stop() and the destructor
    // both join it before the State can go.
    auto work = asio::make_work_guard(*state->io);
    state->io->run();
  });
}

SubscribeEndpoint::~SubscribeEndpoint() {
  // Without a stop() before it, the thread is ended at once and clients get no closing message.
  if (state_->thread.joinable()) {
    state_->io->stop();
    state_->thread.join();
  }
  state_->tear_down();
}

asio::any_io_executor SubscribeEndpoint::executor() const {
  // Valid only until stop(), which destroys the io_context.
  return state_->io->get_executor();
}

Task SubscribeEndpoint::run(std::function<void()> on_listening) {
  const std::shared_ptr<State> state = state_;
  const std::string bind = state->settings.bind;
  auto listener = co_await bind_listener(bind);
  if (!listener) co_return Err(std::move(listener).error());
  state->acceptor = std::make_unique<tcp::acceptor>(std::move(listener).value());
  boost::system::error_code ignored;
  // Asked of the socket, not taken from `bind`: with port 0 the system picks the port, and this is
  // the one reported.
  const std::string addr = endpoint_text(state->acceptor->local_endpoint(ignored));
  log::info(log::kSubscribe, "subscribe endpoint listening",
            {log::display("bind", bind), log::display("addr", addr)});
  status::note_subscribe_address(addr);
  if (on_listening) on_listening();

  DescriptorBudget budget(kDescriptorReserve);
  const ErrorSubject listener_subject{"addr", addr};
  for (;;) {
    // A connection leaves `handshakes` and enters `sessions` without a suspension between, so it
    // is counted once: 900 sessions and 20 handshakes make 920.
    const auto connections = [&] { return state->sessions.size() + state->handshakes.size(); };
    if (!budget.room_for_one_more(connections())) {
      log::warn_limited(log::kSubscribe,
                        "subscribe accepts paused: the last descriptors are kept for the relay "
                        "and the other endpoints",
                        {log::u64("open", budget.last_count()), log::u64("limit", budget.limit())});
      // Nothing is accepted meanwhile; new connections wait in the kernel's queue.
      asio::steady_timer pause(co_await asio::this_coro::executor, kRoomPoll);
      co_await pause.async_wait(await_result);
      continue;
    }
    auto [ec, socket] = co_await state->acceptor->async_accept(await_result);
    // Tested before `ec`, since stop() closes the acceptor and the accept then fails: that is a
    // normal end, not an error of the listener.
    if (state->stopping) co_return Ok{};
    if (ec) {
      // True means the failure was dealt with and accepting goes on; otherwise the task ends with
      // the error.
      if (co_await recover_from_accept_failure(ec, log::kSubscribe, listener_subject)) continue;
      co_return Err(Error{os_error_text(ec), {{"addr", addr}}});
    }
    auto slot = admit(*state, socket);
    if (!slot) continue;
    // Detached, so a slow handshake does not delay the next accept. The slot travels with the
    // connection and is given back when its handshake ends.
    asio::co_spawn(*state->io, serve_connection(state, std::move(socket), std::move(*slot)),
                   asio::detached);
  }
}

void SubscribeEndpoint::stop(std::chrono::steady_clock::time_point deadline) {
  // Already stopped. To be called from another thread: on the endpoint's own, the wait would block
  // the very work it waits for.
  if (!state_->thread.joinable()) return;
  State& state = *state_;
  // Posted, because these members belong to the endpoint's thread. The reference stays good, as
  // stop() joins that thread before it returns.
  asio::post(*state.io, [&state] {
    state.stopping = true;
    boost::system::error_code ignored;
    if (state.acceptor) state.acceptor->close(ignored);
    for (tcp::socket* socket : state.handshakes)
      socket->close(ignored);
    // upgraded() erases from this set when a session ends, so going_away() must not finish the
    // session within the call.
    for (const auto& session : state.sessions)
      session->going_away();
    // With no clients connected no session end would report, and stop() would wait out the whole
    // deadline.
    state.note_session_end();
  });
  {
    std::unique_lock lock(state.mutex);
    // The predicate covers a drain that finished before the wait began, as well as spurious
    // wake-ups.
    state.drained_changed.wait_until(lock, deadline, [&] { return state.drained; });
  }
  // Sessions still open at the deadline are cut off here. The join comes before tear_down(), which
  // changes the State without a lock.
  state.io->stop();
  state.thread.join();
  state.tear_down();
}

}  // namespace tarnwell::subscribe
