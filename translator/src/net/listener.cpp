/*
 * Turns configured host:port text into a listening acceptor: the text is split, the host becomes
 * one or more endpoints, and these are tried in turn on a single acceptor until one listens. The
 * helpers hand failures back as results, and bind_listener attaches the address each is about: the
 * configured text at first, the last endpoint tried once binding has begun.
 */
#include "net/listener.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/os_error.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// A failed operation arrives as the first element of the awaited tuple instead of being thrown.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

Result<HostPort, Error> split_host_port(std::string_view bind) {
  // The last colon separates the port, so "[::1]:9001" splits into "[::1]" and "9001".
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return Err(Error{"invalid socket address", {}});
  std::string_view host = bind.substr(0, colon);
  const std::string_view port_text = bind.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only the
  // check of `end` rejects it; 70000 fails as out of range, while 0 passes.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return Err(Error{"invalid port value", {}});
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), port};
}

asio::awaitable<Result<std::vector<tcp::endpoint>, Error>> resolve(const HostPort& target) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{{address, target.port}};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), kUseTuple);
  if (error) co_return Err(Error{"failed to lookup address information: " + error.message(), {}});
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results)
    endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Result<void, boost::system::error_code> listen_on(tcp::acceptor& acceptor,
                                                  const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  // The acceptor is still open when an earlier endpoint failed at bind or listen, and opening it
  // again would fail. open() then overwrites whatever close() left in `ec`.
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  // A restart must bind again at once while connections of the last run linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Each step runs only while `ec` is clear, so the first failure is the one returned.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return Err(ec);
  return Ok{};
}

}  // namespace

asio::awaitable<Result<tcp::acceptor, Error>> bind_listener(std::string bind) {
  // Until an address is tried, the configured text is what the error is about.
  const auto failed = [&](std::string message, std::string addr) {
    return Err(Error{std::move(message), {}, {{"addr", std::move(addr)}}});
  };
  auto target = split_host_port(bind);
  if (!target) co_return failed(std::move(target).error().message, bind);
  auto endpoints = co_await resolve(*target);
  if (!endpoints) co_return failed(std::move(endpoints).error().message, bind);
  // With at least one endpoint the loop below either returns or sets `last_error`, so the final
  // failure has a real cause to report.
  if (endpoints->empty()) co_return failed("could not resolve to any address", bind);

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code last_error;
  tcp::endpoint last_endpoint;
  for (const tcp::endpoint& endpoint : *endpoints) {
    auto listening = listen_on(acceptor, endpoint);
    if (listening) co_return std::move(acceptor);
    last_error = listening.error();
    last_endpoint = endpoint;
  }
  co_return failed(os_error_text(last_error), endpoint_text(last_endpoint));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace tarnwell
