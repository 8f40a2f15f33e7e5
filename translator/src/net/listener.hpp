#pragma once
// Listening sockets of the service's TCP endpoints (the metrics and health endpoint, the
// subscribe endpoint): binding a configured host:port, and the text of an endpoint for log lines.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

// Binds `bind` (host:port, the host an IP address or a name) and listens. An IP literal is used
// as is; a name is resolved off the worker threads and every address is tried in order, the
// first that binds wins. A failure is about the address (`addr`).
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor, Error>> bind_listener(
    std::string bind);

// "127.0.0.1:9001", "[::1]:9001".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnwell
