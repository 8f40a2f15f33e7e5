#pragma once
// A small WebSocket relay for local use and tests: every connection plays a script of steps
// (binary, text and ping messages, a close frame, an abrupt drop) chosen from its request target.
// It accepts any path; the query's cursor is for the script to honour.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tarnwell/result.hpp"

namespace tarnwell::replay {

struct Step {
  // AwaitPong waits (up to five seconds) until every ping sent so far has been answered. Raw
  // writes its bytes to the connection as they are: hand-made frames, fragments, faults. Stall
  // keeps the connection open but sends nothing more and answers no ping: a relay gone dead.
  enum class Kind : std::uint8_t { Binary, Text, Ping, AwaitPong, Raw, Close, Drop, Stall };
  Kind kind = Kind::Binary;
  std::shared_ptr<const std::string> payload;  // message bytes, ping payload or close reason
  std::uint16_t close_code = 0;                // 0: a close frame without a body

  static Step binary(std::string bytes);
  static Step binary(std::shared_ptr<const std::string> bytes);
  static Step text(std::string text);
  static Step ping(std::string payload);
  static Step await_pong();
  static Step raw(std::string bytes);
  static Step close(std::uint16_t code, std::string reason = {});
  static Step drop();
  static Step stall();
};

// The steps of one connection; when it runs out the relay keeps the connection open and idle.
class Script {
 public:
  virtual ~Script() = default;
  virtual std::optional<Step> next() = 0;
};

// Plays a fixed list of steps.
class StepList final : public Script {
 public:
  explicit StepList(std::vector<Step> steps) : steps_(std::move(steps)) {}
  std::optional<Step> next() override;

 private:
  std::vector<Step> steps_;
  std::size_t index_ = 0;
};

// The value of the first "cursor=" query parameter of a request target, if it is a number.
std::optional<std::int64_t> cursor_parameter(std::string_view target);

struct RelayOptions {
  double rate = 0;  // binary messages per second; 0 sends as fast as the client reads
  std::shared_ptr<boost::asio::ssl::context> tls;  // a server context for wss, or none
};

class Relay {
 public:
  using ScriptFactory = std::function<std::unique_ptr<Script>(const std::string& target)>;

  Relay(boost::asio::any_io_executor executor, RelayOptions options, ScriptFactory scripts);

  // Binds and listens; port 0 picks a free port. Returns the bound endpoint.
  Result<boost::asio::ip::tcp::endpoint, std::string> listen(const std::string& host,
                                                             std::uint16_t port);
  // Accepts connections until the executor stops.
  boost::asio::awaitable<void> serve();

  // What clients did, for tests.
  std::vector<std::string> targets() const;
  std::vector<std::string> pongs() const;
  std::size_t pings_received() const;
  // The header names of the latest upgrade request, in order.
  std::vector<std::string> last_request_headers() const;

 private:
  struct Observed;
  template <class WebSocket>
  boost::asio::awaitable<void> session(std::shared_ptr<WebSocket> ws);

  boost::asio::any_io_executor executor_;
  RelayOptions options_;
  ScriptFactory scripts_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Observed> observed_;
};

// A server context for the relay from a PEM certificate chain and private key.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_context(
    const std::string& certificate_chain, const std::string& private_key);

}  // namespace tarnwell::replay
