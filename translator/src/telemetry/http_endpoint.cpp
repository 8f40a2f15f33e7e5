/*
 * Accepts TCP connections and answers the HTTP requests on each with what make_response builds.
 * serve_metrics binds and reports the address, then hands the listener to serve_http, whose accept
 * loop starts one detached serve_connection coroutine per socket. A failure on one connection ends
 * only that connection, whereas an accept error that cannot be recovered from ends the whole task.
 */
#include "telemetry/http_endpoint.hpp"

#include <charconv>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/os_error.hpp"
#include "net/accept_retry.hpp"
#include "net/listener.hpp"
#include "telemetry/http_routes.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Scrapers send a few hundred bytes; anything that needs more, or dawdles, is not one.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;
constexpr std::chrono::seconds kIdleTimeout{10};

asio::awaitable<void> serve_connection(tcp::socket socket) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a new one. The buffer lives outside
    // the loop because a read may already have taken in bytes of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    // End of stream, time-out, oversize or malformed request: the connection is done.
    if (read_error) break;
    const auto& request = parser.get();
    const bool keep_alive = request.keep_alive();
    // The deadline set before the read is still running, so it is renewed to give the write its
    // own ten seconds.
    stream.expires_after(kIdleTimeout);
    auto [write_error, written] = co_await boost::beast::async_write(
        stream, make_response(request.method(), request.target(), request.version(), keep_alive),
        kUseTuple);
    if (write_error || !keep_alive) break;
  }
  // The peer may already be gone, in which case the shutdown fails and nothing is left to do about
  // it.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// These errors concern a single connection that failed before it was accepted; the listener is
// unaffected, so the loop accepts again at once.
bool skip_silently(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

Task serve_http(tcp::acceptor acceptor) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ignored;
  const ErrorSubject listener{"addr", endpoint_text(acceptor.local_endpoint(ignored))};
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kUseTuple);
    if (!error) {
      // The executor is taken out first, because the socket is moved from in the next call and the
      // order in which arguments are evaluated is not fixed.
      auto connection_executor = socket.get_executor();
      asio::co_spawn(connection_executor, serve_connection(std::move(socket)), asio::detached);
      continue;
    }
    if (skip_silently(error)) continue;
    if (co_await recover_from_accept_failure(error, log::kMain, listener)) continue;
    co_return Err(Error{os_error_text(error), {}, {listener}});
  }
}

Task serve_metrics(std::string bind, std::function<void()> on_listening) {
  auto acceptor = co_await bind_listener(bind);
  if (!acceptor) co_return Err(std::move(acceptor).error());
  // With port 0 the system picks the port: the address it got is the one to scrape.
  boost::system::error_code ignored;
  log::info(log::kMain, "metrics endpoint listening",
            {log::display("bind", bind),
             log::display("addr", endpoint_text(acceptor->local_endpoint(ignored)))});
  // The callback is optional, and calling an empty std::function would throw.
  if (on_listening) on_listening();
  co_return co_await serve_http(std::move(acceptor).value());
}

}  // namespace tarnwell
