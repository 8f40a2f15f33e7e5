#pragma once
// The plain-HTTP endpoint for scrapers and health probes: GET /metrics and GET /health.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/task.hpp"

namespace tarnwell {

// Binds `bind` (host:port, the host an IP address or a name), logs that it listens (with the
// address it got, which names the port when `bind` asks for port 0) and serves until the listener
// fails. A bind or resolution failure ends the task with that error, about the address (`addr`).
// `on_listening` is called once the listener accepts connections.
Task serve_metrics(std::string bind, std::function<void()> on_listening = {});

// Accepts and serves connections on `acceptor`, each on its own strand, for as long as it runs.
Task serve_http(boost::asio::ip::tcp::acceptor acceptor);

}  // namespace tarnwell
