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
