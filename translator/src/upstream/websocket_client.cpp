#include "upstream/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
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

Err<Error> fail(std::string message) {
  return Err<Error>{Error{std::move(message), {}}};
}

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
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  Socket& socket() { return ws_; }
  Stream& transport() { return ws_.next_layer().next_layer(); }
  void set_status(std::string status) { status_ = std::move(status); }

  const std::string& status() const override { return status_; }

  asio::awaitable<Received> receive() override {
    ConnectionBuffer<Stream>& buffer = ws_.next_layer();
    buffer.consume(std::exchange(last_frame_size_, 0));
    if (!fragmented_) message_.clear();
    for (;;) {
      const std::span<const std::uint8_t> unread = buffer.unread();
      auto head = parse_frame_head(unread);
      if (!head) co_return failure("WebSocket protocol error: " + head.error());
      const std::size_t frame_size = *head ? (*head)->head_size + (*head)->payload_size : 0;
      if (!*head || unread.size() < frame_size) {
        // The longest head is 14 bytes; a frame is at most MAX_WS_FRAME_BYTES plus its head.
        const boost::system::error_code ec =
            co_await buffer.fill(std::max<std::size_t>(frame_size, 14));
        if (ec == asio::error::eof) {
          co_return failure(
              "WebSocket receive failed: connection closed without a closing handshake");
        }
        if (ec) co_return failure("WebSocket receive failed: " + ec.message());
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
          if (fragmented_)
            co_return failure("WebSocket protocol error: expected a continuation frame");
          if (frame.fin) {
            last_frame_size_ = frame_size;
            co_return message(frame.opcode, payload);
          }
          fragmented_ = true;
          message_opcode_ = frame.opcode;
          message_.assign(payload.begin(), payload.end());
          break;
        case Opcode::Continuation:
          if (!fragmented_)
            co_return failure("WebSocket protocol error: unexpected continuation frame");
          if (message_.size() + payload.size() > MAX_WS_MESSAGE_BYTES) {
            co_return failure("WebSocket receive failed: message exceeds the limit of " +
                              std::to_string(MAX_WS_MESSAGE_BYTES) + " bytes");
          }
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
    auto [ec] = co_await ws_.async_pong(data, kAwaitTuple);
    if (ec) co_return Err(Error{ec.message(), {}});
    co_return Ok{};
  }

 private:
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
};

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

template <class Stream>
asio::awaitable<Result<void, Error>> open(Client<Stream>& client, const StreamUrl& url,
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
    if (is_ip_literal(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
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

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketClient>, Error>> connect_websocket(
    std::string_view url_text) {
  auto url = parse_stream_url(url_text);
  if (!url) co_return Err(std::move(url).error());

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url->host, url->port, kAwaitTuple);
  if (resolve_ec) co_return fail("failed to resolve " + url->host + ": " + resolve_ec.message());

  if (!url->secure) {
    auto client = std::make_unique<Client<tcp::socket>>(nullptr, executor);
    if (auto opened = co_await open(*client, *url, endpoints); !opened) {
      co_return Err(std::move(opened).error());
    }
    co_return std::unique_ptr<WebSocketClient>(std::move(client));
  }

  auto context = tls::make_client_context();
  if (!context) co_return Err(std::move(context).error());
  auto client =
      std::make_unique<Client<asio::ssl::stream<tcp::socket>>>(*context, executor, **context);
  if (auto opened = co_await open(*client, *url, endpoints); !opened) {
    co_return Err(std::move(opened).error());
  }
  co_return std::unique_ptr<WebSocketClient>(std::move(client));
}

}  // namespace tarnwell::upstream
