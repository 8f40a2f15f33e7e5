#pragma once
// The frame pump's side of the sinks: each frame is offered to every sink in relay order, and
// intake waits while any sink is at its bound. One rule for back-pressure, whichever sink holds.
// The service's stop closes intake: no frame is taken after that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sink/intake_gate.hpp"
#include "sink/sink.hpp"

namespace tarnwell::upstream {

class Intake {
 public:
  // The sinks outlive the intake; `gate` is the one they open when they may take again.
  Intake(std::vector<sink::Sink*> sinks, std::shared_ptr<sink::IntakeGate> gate);

  // The fast path: offers the frame to every sink not in `taken` (a bit per sink), marking those
  // that take it; the sinks that are not durable only once every durable one took it. True once
  // all have.
  bool try_offer(const sink::RelayFrame& frame, std::uint32_t& taken);
  // The slow path, after try_offer said no: waits on the gate and offers again until every sink
  // took the frame (true) or intake was closed (false). `while_waiting` runs before each wait.
  boost::asio::awaitable<bool> offer_when_taken(const sink::RelayFrame& frame, std::uint32_t taken,
                                                const std::function<void()>& while_waiting);
  // Until every sink would take a frame (true), or intake is closed (false).
  boost::asio::awaitable<bool> wait_until_accepting();

  void end_burst();
  void connection_starting(std::optional<std::int64_t> cursor);
  bool accepting() const;

  // The stop: no frame is taken from now on. Any thread.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  std::vector<const sink::Sink*> durable_sinks() const;

 private:
  std::vector<sink::Sink*> sinks_;
  std::shared_ptr<sink::IntakeGate> gate_;
  std::atomic<bool> closed_{false};
};

}  // namespace tarnwell::upstream
