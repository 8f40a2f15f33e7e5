#pragma once
// The body of the "upstream" task: connect, pump, back off, reconnect, for as long as the process
// runs. The cursor file is the only memory between connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/task.hpp"
#include "fanout/event_ring.hpp"
#include "nats/nats_publisher.hpp"

namespace tarnwell::upstream {

// Never returns normally; the task ends only when the service cancels it. With `nats` every frame
// also goes to the stream (see run_connection).
boost::asio::awaitable<TaskResult> run_upstream(Translator translator, EventRing::Sender sender,
                                                nats::NatsPublisher* nats = nullptr);

// The reconnect delay: returns to the minimum after a connection that delivered a frame or ended
// in an orderly way, and doubles up to the maximum after any other end, and after every relay
// error frame (from the minimum when frames came first). The minimum itself is never capped.
class Backoff {
 public:
  Backoff(std::uint64_t min_ms, std::uint64_t max_ms)
      : min_ms_(min_ms), max_ms_(max_ms), ms_(min_ms) {}

  std::uint64_t delay_ms() const { return ms_; }
  // `productive`: the connection delivered a frame or ended in an orderly way; `relay_error`:
  // a relay error frame ended it.
  void after_connection(bool productive, bool relay_error);

 private:
  std::uint64_t min_ms_;
  std::uint64_t max_ms_;
  std::uint64_t ms_;
};

}  // namespace tarnwell::upstream
