/*
 * Accepts TCP or TLS connections, upgrades each to WebSocket and plays it the steps of a script
 * picked by its request target. listen has to succeed before serve runs; serve then starts one
 * session coroutine per connection. Once upgraded, a session hands all reading to drain and does
 * the script's writing itself, and the two share the stream, a stall flag and a pong counter. What
 * clients sent is gathered in one mutex-guarded record that the accessors copy out. Sessions use
 * the relay's own members, so the relay must outlive them.
 */
#include "relay.hpp"

#include <charconv>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/os_error.hpp"

namespace tarnwell::replay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Operations awaited with this return their error code as the first tuple element instead of
// throwing, so a lost client ends its coroutine through a plain check.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<const std::string> share(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Keeps reading so that pings are answered and pongs and the client's close frame processed; owns
// the stream until the client goes away. Once the session stalls (and cancels the read), the bytes
// are read past the WebSocket layer and thrown away, so that nothing is answered any more.
template <class WebSocket>
asio::awaitable<void> drain(std::shared_ptr<WebSocket> ws, std::shared_ptr<const bool> stalled) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kAwaitTuple);
    if (ec) break;
    // Without this the buffer would keep growing by every message the client sends.
    buffer.consume(n);
  }
  // After an ordinary close or failure the coroutine ends here and gives up its share of the
  // stream.
  if (!*stalled) co_return;
  char ignored[4096];
  for (;;) {
    // On a TLS connection these bytes are still encrypted. Reading them keeps the client's sends
    // from backing up, and this coroutine's reference keeps the socket open after the session has
    // returned.
    auto [ec, n] =
        co_await beast::get_lowest_layer(*ws).async_read_some(asio::buffer(ignored), kAwaitTuple);
    if (ec) co_return;
  }
}

// Binary messages as raw unmasked server frames, many to a write. Beast writes one message per
// call, which would make the relay rather than the client under test the bottleneck. Only the
// session loop writes, so nothing of Beast's writing state is bypassed mid-message.
class FrameBatch {
 public:
  // Checked after a message is added, so a batch can pass this size by less than its last framed
  // message.
  static constexpr std::size_t kTargetBytes = std::size_t{1} << 20;

  // Writes the header in the shortest of the three length forms and keeps a reference to the
  // payload instead of copying it.
  void add(std::shared_ptr<const std::string> payload) {
    Header& header = headers_.emplace_back();
    const std::uint64_t size = payload->size();
    header.bytes[0] = 0x82;  // FIN, binary
    // Up to 125 the length itself sits in the second byte. The top bit of that byte is the mask
    // flag, which a server has to leave clear.
    if (size < 126) {
      header.bytes[1] = static_cast<std::uint8_t>(size);
      header.size = 2;
    } else if (size <= 0xffff) {
      // 126 announces a 16-bit big-endian length: 300 bytes gives 126, 1, 44.
      header.bytes[1] = 126;
      header.bytes[2] = static_cast<std::uint8_t>(size >> 8);
      header.bytes[3] = static_cast<std::uint8_t>(size);
      header.size = 4;
    } else {
      // 127 announces a 64-bit big-endian length: 65536 bytes gives 127, then 0 0 0 0 0 1 0 0.
      header.bytes[1] = 127;
      for (int i = 0; i < 8; ++i)
        header.bytes[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
      header.size = 10;
    }
    bytes_ += header.size + size;
    payloads_.push_back(std::move(payload));
  }
  bool full() const { return bytes_ >= kTargetBytes; }

  // Valid until the next add.
  std::vector<asio::const_buffer> buffers() const {
    // Header and payload alternate, so one gathered write puts the frames back to back. The
    // buffers point into this batch, which must live until that write completes.
    std::vector<asio::const_buffer> out;
    out.reserve(2 * payloads_.size());
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      out.emplace_back(headers_[i].bytes, headers_[i].size);
      out.emplace_back(payloads_[i]->data(), payloads_[i]->size());
    }
    return out;
  }

 private:
  struct Header {
    std::uint8_t bytes[10];
    std::size_t size;
  };
  std::vector<Header> headers_;
  std::vector<std::shared_ptr<const std::string>> payloads_;
  std::size_t bytes_ = 0;
};

}  // namespace

Step Step::binary(std::string bytes) {
  return {Kind::Binary, share(std::move(bytes)), 0};
}
// Takes bytes that are already shared, so a script can repeat a message without copying it.
Step Step::binary(std::shared_ptr<const std::string> bytes) {
  return {Kind::Binary, std::move(bytes), 0};
}
Step Step::text(std::string text) {
  return {Kind::Text, share(std::move(text)), 0};
}
Step Step::ping(std::string payload) {
  return {Kind::Ping, share(std::move(payload)), 0};
}
Step Step::await_pong() {
  return {Kind::AwaitPong, nullptr, 0};
}
Step Step::raw(std::string bytes) {
  return {Kind::Raw, share(std::move(bytes)), 0};
}
// With code 0 the reason is not sent, because the session then closes with an empty body.
Step Step::close(std::uint16_t code, std::string reason) {
  return {Kind::Close, share(std::move(reason)), code};
}
Step Step::drop() {
  return {Kind::Drop, nullptr, 0};
}
Step Step::stall() {
  return {Kind::Stall, nullptr, 0};
}

// At the end the index stays at the size, so further calls keep returning nothing.
std::optional<Step> StepList::next() {
  if (index_ == steps_.size()) return std::nullopt;
  return steps_[index_++];
}

// The first cursor pair decides, whatever follows it: "/x?a=1&cursor=42" gives 42, while
// "cursor=", "cursor=4x" or a number too large for 64 bits gives nothing.
std::optional<std::int64_t> cursor_parameter(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("cursor=")) {
      const std::string_view digits = pair.substr(7);
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Parsing has to consume the whole value, otherwise "4x" would pass as 4.
      if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The mutex guards all the other fields. Stream callbacks hold their own reference to this record,
// so they never reach it through the relay.
struct Relay::Observed {
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> pongs;
  std::size_t pings = 0;
  std::vector<std::string> last_headers;
};

Relay::Relay(asio::any_io_executor executor, RelayOptions options, ScriptFactory scripts)
    : executor_(executor),
      options_(std::move(options)),
      scripts_(std::move(scripts)),
      acceptor_(executor),
      observed_(std::make_shared<Observed>()) {}

Result<tcp::endpoint, std::string> Relay::listen(const std::string& host, std::uint16_t port) {
  // An IPv6 address gets brackets to set the port apart: ::1 with 8080 is shown as [::1]:8080.
  const std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  boost::system::error_code ec;
  // Takes a numeric address only; a host name is not looked up and ends as an error.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return Err("invalid bind address: " + ec.message() + " addr=" + shown);
  const tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  // Has to come before bind to have an effect; it lets a restarted relay take a port whose old
  // connections still linger. Each step runs only if the ones before it succeeded, so the message
  // tells of the first failure.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("cannot listen: " + os_error_text(ec) + " addr=" + shown);
  // Asked of the acceptor because bind replaces port 0 with the port the system chose.
  return acceptor_.local_endpoint();
}

asio::awaitable<void> Relay::serve() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwaitTuple);
    // Cancelling or closing the acceptor is what ends the loop.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    // Sends small frames at once instead of letting TCP gather them. A failure here is ignored, as
    // the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    if (options_.tls) {
      using TlsWebSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;
      auto ws = std::make_shared<TlsWebSocket>(std::move(socket), *options_.tls);
      asio::co_spawn(executor_, session(std::move(ws)), asio::detached);
    } else {
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
      asio::co_spawn(executor_, session(std::move(ws)), asio::detached);
    }
  }
}

template <class WebSocket>
asio::awaitable<void> Relay::session(std::shared_ptr<WebSocket> ws) {
  // A compile-time branch, since a plain TCP socket has no handshake to call.
  if constexpr (!std::is_same_v<WebSocket, websocket::stream<tcp::socket>>) {
    auto [ec] =
        co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The request is read here rather than by async_accept because its target and headers are
  // needed; the accept below is given the parsed request.
  auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, kAwaitTuple);
  if (read_ec) co_return;
  const std::string target(request.target());
  {
    // The enclosing block frees the lock before the next co_await, so it is not held while the
    // coroutine is suspended. Recording comes before the upgrade, so targets also lists requests
    // whose upgrade then fails.
    std::lock_guard lock(observed_->mutex);
    observed_->targets.push_back(target);
    observed_->last_headers.clear();
    for (const auto& field : request)
      observed_->last_headers.emplace_back(field.name_string());
  }
  // Runs on this session's thread, like the loop below.
  auto pongs_seen = std::make_shared<std::size_t>(0);
  // Installed before the accept, so that no control frame goes unseen. It is called from within
  // the reads in drain. pongs_seen counts for this connection alone, while the observed record
  // covers all of them.
  ws->control_callback(
      [observed = observed_, pongs_seen](websocket::frame_type kind, std::string_view data) {
        if (kind == websocket::frame_type::ping) {
          std::lock_guard lock(observed->mutex);
          ++observed->pings;
        }
        if (kind != websocket::frame_type::pong) return;
        ++*pongs_seen;
        std::lock_guard lock(observed->mutex);
        observed->pongs.emplace_back(data);
      });
  auto [accept_ec] = co_await ws->async_accept(request, kAwaitTuple);
  if (accept_ec) co_return;
  auto stalled = std::make_shared<bool>(false);
  // drain holds its own reference to the stream, so the connection stays open when the script runs
  // out and this coroutine ends.
  asio::co_spawn(executor_, drain(ws, stalled), asio::detached);

  // The factory is called once per connection and has to return a script, as the pointer is used
  // unchecked.
  const std::unique_ptr<Script> script = scripts_(target);
  asio::steady_timer pace(executor_);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t binaries = 0;
  std::size_t pings = 0;
  std::optional<Step> step = script->next();
  while (step) {
    boost::system::error_code ec;
    // Without a rate limit, runs of binary messages bypass Beast. When the inner loop stops, step
    // already holds the first unsent step, or nothing, so the continue must not fetch another.
    if (step->kind == Step::Kind::Binary && options_.rate <= 0) {
      FrameBatch batch;
      do {
        batch.add(step->payload);
        step = script->next();
      } while (step && step->kind == Step::Kind::Binary && !batch.full());
      std::tie(ec, std::ignore) =
          co_await asio::async_write(ws->next_layer(), batch.buffers(), kAwaitTuple);
      if (ec) co_return;
      continue;
    }
    switch (step->kind) {
      case Step::Kind::Binary:
        if (options_.rate > 0) {
          // Due times count from the start, not from the last send, so delays do not add up: at a
          // rate of 50, message 10 (from 0) is due at 200 ms. A time already past completes at
          // once and lets a late session catch up.
          pace.expires_at(started + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(binaries / options_.rate)));
          co_await pace.async_wait(kAwaitTuple);
        }
        ++binaries;
        // The message type stays set on the stream, so binary and text steps each set it again.
        ws->binary(true);
        std::tie(ec, std::ignore) =
            co_await ws->async_write(asio::buffer(*step->payload), kAwaitTuple);
        break;
      case Step::Kind::Text:
        ws->text(true);
        std::tie(ec, std::ignore) =
            co_await ws->async_write(asio::buffer(*step->payload), kAwaitTuple);
        break;
      case Step::Kind::Ping:
        // Only pings sent by this step are counted; one hand-made in a Raw step is not waited for.
        ++pings;
        // A control frame carries at most 125 bytes, so the payload must not be longer.
        std::tie(ec) = co_await ws->async_ping(
            websocket::ping_data(step->payload->data(), step->payload->size()), kAwaitTuple);
        break;
      case Step::Kind::AwaitPong: {
        // Beast drops pongs that arrive once a close frame is sent, so a script waits first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Any pong counts, whatever its payload. Awaiting the timer gives drain the chance to read
        // the pongs, and after the deadline the script goes on without an error.
        while (*pongs_seen < pings && std::chrono::steady_clock::now() < deadline) {
          pace.expires_after(std::chrono::milliseconds(1));
          co_await pace.async_wait(kAwaitTuple);
        }
        break;
      }
      case Step::Kind::Raw:
        // Goes below the WebSocket layer but, for wss, still through TLS.
        std::tie(ec, std::ignore) =
            co_await asio::async_write(ws->next_layer(), asio::buffer(*step->payload), kAwaitTuple);
        break;
      case Step::Kind::Close: {
        // Left as it is, this yields a close frame without a body. A reason may be at most 123
        // bytes, as the code takes two of the 125.
        websocket::close_reason reason;
        if (step->close_code != 0)
          reason = websocket::close_reason(static_cast<websocket::close_code>(step->close_code),
                                           *step->payload);
        co_await ws->async_close(reason, kAwaitTuple);
        co_return;
      }
      case Step::Kind::Drop:
        // Closes the TCP socket with neither a close frame nor a TLS shutdown. The read in drain
        // then fails, which ends that coroutine too.
        beast::get_lowest_layer(*ws).close(ec);
        co_return;
      case Step::Kind::Stall:
        *stalled = true;
        // Ends the pending read in drain. The flag has to be set first, or drain would take the
        // cancel for a lost client and release the stream.
        beast::get_lowest_layer(*ws).cancel(ec);
        co_return;
    }
    if (ec) co_return;
    step = script->next();
  }
}

// Like the other accessors, returns a copy made under the lock, so the result does not change
// while sessions go on recording.
std::vector<std::string> Relay::targets() const {
  std::lock_guard lock(observed_->mutex);
  return observed_->targets;
}

std::vector<std::string> Relay::pongs() const {
  std::lock_guard lock(observed_->mutex);
  return observed_->pongs;
}

std::size_t Relay::pings_received() const {
  std::lock_guard lock(observed_->mutex);
  return observed_->pings;
}

std::vector<std::string> Relay::last_request_headers() const {
  std::lock_guard lock(observed_->mutex);
  return observed_->last_headers;
}

Result<std::shared_ptr<asio::ssl::context>, std::string> make_server_context(
    const std::string& certificate_chain, const std::string& private_key) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  context->use_certificate_chain_file(certificate_chain, ec);
  if (ec)
    return Err("cannot load the certificate chain: " + ec.message() + " path=" + certificate_chain);
  // Loaded after the certificate because OpenSSL compares the key with a certificate already
  // present, so a mismatched pair is reported here.
  context->use_private_key_file(private_key, asio::ssl::context::pem, ec);
  if (ec) return Err("cannot load the private key: " + ec.message() + " path=" + private_key);
  return context;
}

}  // namespace tarnwell::replay
