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

#include "tarnwell/decode/debug_text.hpp"
#include "tls.hpp"
#include "upstream/write_watch.hpp"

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

std::string render_close_frame(const websocket::close_reason& reason) {
  // A close frame without a body carries no code, which Beast reports as "none" (0).
  if (reason.code == websocket::close_code::none) return "None";
  std::string text = "CloseFrame { code: " + std::to_string(reason.code) + ", reason: ";
  decode::append_debug_quoted(text, std::string_view(reason.reason.data(), reason.reason.size()));
  text += " }";
  return text;
}

template <class Stream>
class Client final : public WebSocketClient {
 public:
  using Socket = websocket::stream<WriteWatch<Stream>>;

  template <class... Args>
  explicit Client(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        close_seen_ = true;
      } else if (observer_) {
        observer_(kind == websocket::frame_type::ping ? Control::Ping : Control::Pong);
      }
    });
  }

  Socket& socket() { return ws_; }
  void set_status(std::string status) { status_ = std::move(status); }

  const std::string& status() const override { return status_; }
  void on_control(std::function<void(Control)> observer) override {
    observer_ = std::move(observer);
  }

  asio::awaitable<Received> receive() override {
    buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(buffer_, kAwaitTuple);
    Received received;
    if (!ec) {
      received.kind = ws_.got_binary() ? Received::Kind::Binary : Received::Kind::Text;
      received.payload = {static_cast<const std::uint8_t*>(buffer_.data().data()), size};
      co_return received;
    }
    if (close_seen_) {
      received.kind = Received::Kind::Close;
      received.close_frame = render_close_frame(ws_.reason());
    } else if (auto write_error = ws_.next_layer().take_write_error()) {
      // While reading, the only frames written are pongs.
      received.kind = Received::Kind::PongFailed;
      received.error = write_error->message();
    } else if (ec == websocket::error::closed) {
      received.kind = Received::Kind::EndOfStream;
    } else {
      received.kind = Received::Kind::Error;
      received.error = "WebSocket receive failed: " + ec.message();
    }
    co_return received;
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream's TLS session
  Socket ws_;
  beast::flat_buffer buffer_;  // reused for every message of the connection
  std::function<void(Control)> observer_;
  std::string status_;
  bool close_seen_ = false;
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
    auto& tls = ws.next_layer().next_layer();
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
  ws.read_message_max(MAX_MESSAGE_BYTES);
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
