#pragma once
// The NATS sink's life in the service: started before the upstream task reads the relay, retried
// while NATS cannot be reached, asked at stop to finish what is in flight, and heard by /health.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/settings.hpp"
#include "common/task.hpp"
#include "fanout/event_ring.hpp"
#include "nats/nats_publisher.hpp"

namespace tarnwell::nats {

class NatsSink : public std::enable_shared_from_this<NatsSink> {
 public:
  // Registers its health check; nothing is connected yet.
  static std::shared_ptr<NatsSink> create(NatsSettings settings);

  // The upstream task with the sink: starts the publisher, trying again with a doubling pause
  // while NATS cannot be reached or the stream cannot be set up, then follows the relay. The
  // relay is not read before the stream can take its events.
  Task run_upstream(Translator translator, EventRing::Sender sender);

  // For a clean stop: takes no more frames, waits up to `timeout` for the acknowledgements and
  // writes the watermark as the cursor. If the publisher never started, only waits for a start
  // attempt under way (at most the client's connect timeout per server).
  void finish(const std::filesystem::path& cursor_path, std::chrono::milliseconds timeout);

  // Why /health should fail because of the sink; empty when it should not.
  std::string problem() const;

 private:
  explicit NatsSink(NatsSettings settings) : settings_(std::move(settings)) {}
  boost::asio::awaitable<NatsPublisher*> start(const std::filesystem::path& cursor_path,
                                               std::uint64_t min_delay_ms,
                                               std::uint64_t max_delay_ms);

  const NatsSettings settings_;
  // Start attempts block in the client's connect; they get this thread, not the runtime's.
  boost::asio::thread_pool blocking_{1};
  mutable std::mutex mu_;
  std::unique_ptr<NatsPublisher> publisher_;
  std::string start_error_;
};

}  // namespace tarnwell::nats
