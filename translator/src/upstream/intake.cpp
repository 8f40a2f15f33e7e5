#include "upstream/intake.hpp"

namespace tarnwell::upstream {
namespace {

// The sinks' news of room is the wake-up; this bounds the cost of one lost in a race, and how
// long a closed intake goes unnoticed by a waiting pump.
constexpr std::chrono::milliseconds kRecheck{250};

}  // namespace

Intake::Intake(std::vector<sink::Sink*> sinks, std::shared_ptr<sink::IntakeGate> gate)
    : sinks_(std::move(sinks)), gate_(std::move(gate)) {}

bool Intake::try_offer(const sink::RelayFrame& frame, std::uint32_t& taken) {
  // The durable sinks first: a sink that never refuses (the ring) must not hand on a frame that
  // a durable sink may still refuse, or a restart could leave its consumers with events the
  // journal and the stream never got.
  for (const bool durable : {true, false}) {
    bool all = true;
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if ((taken & bit) != 0 || sinks_[i]->durable() != durable) continue;
      if (sinks_[i]->offer(frame)) {
        taken |= bit;
      } else {
        all = false;
      }
    }
    if (!all) return false;
  }
  return true;
}

boost::asio::awaitable<bool> Intake::offer_when_taken(const sink::RelayFrame& frame,
                                                      std::uint32_t taken,
                                                      const std::function<void()>& while_waiting) {
  for (;;) {
    if (closed()) co_return false;
    while_waiting();
    co_await gate_->wait(kRecheck);
    if (closed()) co_return false;
    if (try_offer(frame, taken)) co_return true;
  }
}

boost::asio::awaitable<bool> Intake::wait_until_accepting() {
  while (!closed() && !accepting())
    co_await gate_->wait(kRecheck);
  co_return !closed();
}

void Intake::end_burst() {
  for (sink::Sink* sink : sinks_)
    sink->end_burst();
}

void Intake::connection_starting(std::optional<std::int64_t> cursor) {
  for (sink::Sink* sink : sinks_)
    sink->connection_starting(cursor);
}

bool Intake::accepting() const {
  for (const sink::Sink* sink : sinks_) {
    if (!sink->accepting()) return false;
  }
  return true;
}

void Intake::close() {
  closed_.store(true, std::memory_order_release);
  gate_->open();
}

std::vector<const sink::Sink*> Intake::durable_sinks() const {
  std::vector<const sink::Sink*> durable;
  for (const sink::Sink* sink : sinks_) {
    if (sink->durable()) durable.push_back(sink);
  }
  return durable;
}

}  // namespace tarnwell::upstream
