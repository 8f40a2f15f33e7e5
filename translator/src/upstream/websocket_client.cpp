#include "upstream/websocket_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/debug_text.hpp"
#include "upstream/connection_buffer.hpp"
#include "upstream/frame_head.hpp"
#include "upstream/silence_watch.hpp"
#include "upstream/tls.hpp"

namespace tarnwell::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// `CloseFrame { code: 1000, reason: "bye" }`, or `None` for a close frame without a body.
Result<std::string, std::string> render_close_frame(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::string("None");
  if (payload.size() == 1) return Err(std::string("close frame with a one-byte body"));
  const std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2,
                                payload.size() - 2);
  if (!decode::cbor::is_valid_utf8(reason)) {
    return Err(std::string("close frame reason is not valid UTF-8"));
  }
  std::string text =
      "CloseFrame { code: " + std::to_string(payload[0] << 8 | payload[1]) + ", reason: ";
  decode::append_debug_quoted(text, reason);
  text += " }";
  return text;
}

Received failure(std::string error) {
  Received received;
  received.kind = Received::Kind::Error;
  received.error = std::move(error);
  return received;
}

template <class Stream>
class Client final : public WebSocketClient {
 public:
  using Socket = websocket::stream<ConnectionBuffer<Stream>>;

  template <class... Args>
  explicit Client(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...), pause_(ws_.get_executor()) {}
  ~Client() override {
    if (watch_) watch_->stop();
  }

  Socket& socket() { return ws_; }
  Stream& transport() { return ws_.next_layer().next_layer(); }
  void set_status(std::string status) { status_ = std::move(status); }

  // Connecting has to finish within `timeout` from now.
  void watch(std::chrono::seconds timeout, std::string peer) {
    watch_ = std::make_shared<SilenceWatch>(ws_.get_executor(), timeout, std::move(peer), [this] {
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    });
    watch_->start_connecting();
  }
  void start_streaming() {
    if (!watch_) return;
    watch_->start_streaming([this] {
      // A pong being written stands in for the ping: Beast writes one control frame at a time.
      if (writing_pong_) return;
      ws_.async_ping({}, [](error_code) {});
    });
  }

  const std::string& status() const override { return status_; }
  void pause_silence_watch(bool paused) override {
    if (!watch_) return;
    if (paused) {
      watch_->pause();
    } else {
      watch_->resume();
    }
  }
  std::optional<std::string> silence() const override {
    return watch_ ? watch_->expired() : std::nullopt;
  }

  bool message_ready() const override {
    // Messages in pieces and ones being read through take the slow path.
    if (fragmented_ || discarding_ || skipping_) return false;
    const std::span<const std::uint8_t> unread =
        ws_.next_layer().unread().subspan(last_frame_size_);
    auto head = parse_frame_head(unread);
    return head && *head && unread.size() >= (*head)->head_size + (*head)->payload_size;
  }

  asio::awaitable<Received> receive() override {
    ConnectionBuffer<Stream>& buffer = ws_.next_layer();
    buffer.consume(std::exchange(last_frame_size_, 0));
    if (!fragmented_) message_.clear();
    for (;;) {
      const std::span<const std::uint8_t> unread = buffer.unread();
      if (skipping_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, unread.size()));
        buffer.consume(n);
        skip_ -= n;
        if (skip_ == 0) {
          skipping_ = false;
          if (discard_fin_) {
            discarding_ = false;
            co_return oversize(std::exchange(discarded_bytes_, 0));
          }
          continue;
        }
        if (auto failed = co_await fill(buffer, 1)) co_return *failed;
        continue;
      }
      auto head = parse_frame_head(unread);
      if (!head) co_return failure("WebSocket protocol error: " + head.error());
      if (*head) {
        const FrameHead& frame = **head;
        const bool data = frame.opcode == Opcode::Text || frame.opcode == Opcode::Binary ||
                          frame.opcode == Opcode::Continuation;
        const bool continuing = fragmented_ || discarding_;
        if (data && frame.opcode != Opcode::Continuation && continuing)
          co_return failure("WebSocket protocol error: expected a continuation frame");
        if (frame.opcode == Opcode::Continuation && !continuing)
          co_return failure("WebSocket protocol error: unexpected continuation frame");
        if (data && (discarding_ || frame.payload_size > MAX_WS_FRAME_BYTES ||
                     message_.size() + frame.payload_size > MAX_WS_MESSAGE_BYTES)) {
          start_skipping(frame);
          buffer.consume(frame.head_size);
          continue;
        }
      }
      const std::size_t frame_size = *head ? (*head)->head_size + (*head)->payload_size : 0;
      if (!*head || unread.size() < frame_size) {
        // The longest head is 14 bytes; a frame is at most MAX_WS_FRAME_BYTES plus its head.
        if (auto failed = co_await fill(buffer, std::max<std::size_t>(frame_size, 14)))
          co_return *failed;
        continue;
      }
      const FrameHead& frame = **head;
      const std::span<const std::uint8_t> payload =
          unread.subspan(frame.head_size, frame.payload_size);
      switch (frame.opcode) {
        case Opcode::Ping:
        case Opcode::Pong:
        case Opcode::Close:
          last_frame_size_ = frame_size;
          co_return control(frame.opcode, payload);
        case Opcode::Text:
        case Opcode::Binary:
          if (frame.fin) {
            last_frame_size_ = frame_size;
            co_return message(frame.opcode, payload);
          }
          fragmented_ = true;
          message_opcode_ = frame.opcode;
          message_.assign(payload.begin(), payload.end());
          break;
        case Opcode::Continuation:
          message_.insert(message_.end(), payload.begin(), payload.end());
          if (frame.fin) {
            fragmented_ = false;
            buffer.consume(frame_size);
            co_return message(message_opcode_, message_);
          }
          break;
      }
      buffer.consume(frame_size);
    }
  }

  asio::awaitable<Result<void, Error>> send_pong(std::span<const std::uint8_t> payload) override {
    const websocket::ping_data data(reinterpret_cast<const char*>(payload.data()), payload.size());
    writing_pong_ = true;
    auto [ec] = co_await ws_.async_pong(data, kAwaitTuple);
    writing_pong_ = false;
    if (ec) co_return Err(Error{ec.message(), {}});
    co_return Ok{};
  }

 private:
  // Receives more; a failure is the receive's result, named after the silence that caused it.
  asio::awaitable<std::optional<Received>> fill(ConnectionBuffer<Stream>& buffer,
                                                std::size_t wanted) {
    if (at_live_rate_) {
      // We keep up with the relay: let its messages gather in the socket for a moment, so that
      // one wake-up takes in a dozen of them instead of each costing its own. The low-water
      // mark keeps their arrival from waking the reactor meanwhile; it goes back to one byte
      // before the receive, which may have to wait for a quiet relay's next message.
      auto& socket = beast::get_lowest_layer(ws_);
      error_code ignored;
      socket.set_option(asio::socket_base::receive_low_watermark(kLiveRateBytes), ignored);
      pause_.expires_after(kLiveRatePause);
      co_await pause_.async_wait(kAwaitTuple);
      socket.set_option(asio::socket_base::receive_low_watermark(1), ignored);
    }
    const std::size_t unread_before = buffer.unread().size();
    const error_code ec = co_await buffer.fill(wanted);
    at_live_rate_ = buffer.unread().size() - unread_before < std::size_t{kLiveRateBytes};
    if (auto why = silence()) co_return failure(std::move(*why));
    if (ec == asio::error::eof) {
      co_return failure("WebSocket receive failed: connection closed without a closing handshake");
    }
    if (ec) co_return failure("WebSocket receive failed: " + ec.message());
    if (watch_) watch_->heard();
    co_return std::nullopt;
  }

  // Drops the frame's payload as it arrives, and with it the message it belongs to: an oversize
  // message must not stop the stream, and keeping it would cost its size in memory.
  void start_skipping(const FrameHead& frame) {
    if (!discarding_) {
      discarding_ = true;
      discarded_bytes_ = message_.size();
      fragmented_ = false;
      std::vector<std::uint8_t>().swap(message_);
    }
    discarded_bytes_ += frame.payload_size;
    skip_ = frame.payload_size;
    skipping_ = true;
    discard_fin_ = frame.fin;
  }

  static Received oversize(std::uint64_t size) {
    Received received;
    received.kind = Received::Kind::Oversize;
    received.oversize_bytes = size;
    return received;
  }

  static Received message(Opcode opcode, std::span<const std::uint8_t> payload) {
    Received received;
    received.payload = payload;
    if (opcode == Opcode::Binary) {
      received.kind = Received::Kind::Binary;
      return received;
    }
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!decode::cbor::is_valid_utf8(text)) {
      return failure("WebSocket protocol error: text message is not valid UTF-8");
    }
    received.kind = Received::Kind::Text;
    return received;
  }

  static Received control(Opcode opcode, std::span<const std::uint8_t> payload) {
    Received received;
    received.payload = payload;
    if (opcode == Opcode::Close) {
      auto rendered = render_close_frame(payload);
      if (!rendered) return failure("WebSocket protocol error: " + rendered.error());
      received.kind = Received::Kind::Close;
      received.close_frame = std::move(rendered).value();
    } else {
      received.kind = opcode == Opcode::Ping ? Received::Kind::Ping : Received::Kind::Pong;
    }
    return received;
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream's TLS session
  Socket ws_;
  std::string status_;
  std::size_t last_frame_size_ = 0;  // consumed when the next receive starts
  // A message split over several frames, gathered here.
  bool fragmented_ = false;
  Opcode message_opcode_ = Opcode::Binary;
  std::vector<std::uint8_t> message_;
  // An oversize message being read through: the bytes left of the current frame's payload.
  bool discarding_ = false;
  bool skipping_ = false;
  bool discard_fin_ = false;
  std::uint64_t skip_ = 0;
  std::uint64_t discarded_bytes_ = 0;
  std::shared_ptr<SilenceWatch> watch_;  // none without a timeout
  bool writing_pong_ = false;
  // A receive this short means nothing is queued behind it; the next one waits a little first.
  // The pause adds at most its length to an event's delivery and never slows catching up,
  // where every receive is long. At 2,000 frames/s (about 100 KB in 20 ms) each wake-up takes
  // in some 40 messages; the wake-up itself (timer, epoll, socket options) costs more than
  // decoding them, so 20 ms instead of 10 halves the frame pump's idle CPU. The bytes stay
  // above what a pause gathers up to about 12 MB/s.
  static constexpr int kLiveRateBytes = 256 * 1024;
  static constexpr auto kLiveRatePause = std::chrono::milliseconds(20);
  asio::steady_timer pause_;
  bool at_live_rate_ = false;
};

// Keep-alive probes notice a peer that vanished without a word; with a timeout they start after
// that much idle time instead of the system's two hours.
void enable_keep_alive(tcp::socket& socket, std::chrono::seconds timeout) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  if (timeout.count() <= 0) return;
  const int idle = static_cast<int>(std::min<std::int64_t>(timeout.count(), 32767));
  const int interval = std::max(1, idle / 3);
  const int count = 3;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string tls_failure(SSL* ssl, const error_code& ec) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

// TCP, TLS for wss:// and the WebSocket upgrade.
template <class Stream>
asio::awaitable<Result<void, Error>> handshake(Client<Stream>& client, const StreamUrl& url,
                                               const tcp::resolver::results_type& endpoints) {
  auto& ws = client.socket();
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kAwaitTuple);
  if (connect_ec) {
    co_return fail("failed to connect to " + url.host_header + ": " + connect_ec.message());
  }

  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto& tls = client.transport();
    SSL* ssl = tls.native_handle();
    // Without the name (or address) to verify against, the handshake would accept any
    // certificate the roots vouch for: a failure here ends the attempt.
    const bool named =
        is_ip_literal(url.host)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1
            : SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                  SSL_set1_host(ssl, url.host.c_str()) == 1;
    if (!named) {
      co_return fail("TLS set-up for " + url.host_header + " failed: cannot verify the name " +
                     url.host);
    }
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwaitTuple);
    if (tls_ec) {
      co_return fail("TLS handshake with " + url.host_header +
                     " failed: " + tls_failure(ssl, tls_ec));
    }
  }

  // Beast adds a User-Agent by default; the relay gets the bare upgrade request.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  websocket::response_type response;
  auto [ws_ec] = co_await ws.async_handshake(response, url.host_header, url.target, kAwaitTuple);
  if (ws_ec) {
    std::string text =
        "WebSocket handshake with " + url.host_header + " failed: " + ws_ec.message();
    if (response.result_int() != 0) {
      text += " (HTTP " + std::to_string(response.result_int()) + ")";
    }
    co_return fail(std::move(text));
  }
  client.set_status(std::to_string(response.result_int()) + " " +
                    std::string(http::obsolete_reason(response.result())));
  co_return Ok{};
}

template <class Stream>
asio::awaitable<Result<void, Error>> open(Client<Stream>& client, const StreamUrl& url,
                                          const tcp::resolver::results_type& endpoints,
                                          std::chrono::seconds timeout) {
  if (timeout.count() > 0) client.watch(timeout, url.host_header);
  auto opened = co_await handshake(client, url, endpoints);
  if (auto why = client.silence()) co_return fail(std::move(*why));
  if (!opened) co_return opened;
  enable_keep_alive(beast::get_lowest_layer(client.socket()), timeout);
  client.start_streaming();
  co_return Ok{};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketClient>, Error>> connect_websocket(
    std::string_view url_text, std::chrono::seconds timeout) {
  auto url = parse_stream_url(url_text);
  if (!url) co_return Err(std::move(url).error());

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url->host, url->port, kAwaitTuple);
  if (resolve_ec) co_return fail("failed to resolve " + url->host + ": " + resolve_ec.message());

  if (!url->secure) {
    auto client = std::make_unique<Client<tcp::socket>>(nullptr, executor);
    if (auto opened = co_await open(*client, *url, endpoints, timeout); !opened) {
      co_return Err(std::move(opened).error());
    }
    co_return std::unique_ptr<WebSocketClient>(std::move(client));
  }

  auto context = tls::make_client_context();
  if (!context) co_return Err(std::move(context).error());
  auto client =
      std::make_unique<Client<asio::ssl::stream<tcp::socket>>>(*context, executor, **context);
  if (auto opened = co_await open(*client, *url, endpoints, timeout); !opened) {
    co_return Err(std::move(opened).error());
  }
  co_return std::unique_ptr<WebSocketClient>(std::move(client));
}

}  // namespace tarnwell::upstream
