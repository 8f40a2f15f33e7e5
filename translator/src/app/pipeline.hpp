#pragma once
// The data path between the relay and everything that takes its events, as the service builds
// it: the sinks (the local subscribers' ring, the NATS stream when configured), the intake in
// front of them and the cursor keeper behind them. The upstream task runs it; the stop closes it.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/config/config.hpp"
#include "common/task.hpp"
#include "fanout/event_ring.hpp"
#include "fanout/ring_sink.hpp"
#include "journal/journal_sink.hpp"
#include "nats/nats_sink.hpp"
#include "sink/intake_gate.hpp"
#include "sink/newest_stamp.hpp"
#include "upstream/cursor_keeper.hpp"
#include "upstream/intake.hpp"
#include "upstream/stream_follower.hpp"

namespace tarnwell {

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // Opens the journal (its faults stop the start-up), starts the sinks that work in the
  // background (NATS connects at once) and registers their health checks.
  static Result<std::shared_ptr<Pipeline>, Error> build(const Config& config,
                                                        EventRing::Sender sender);
  ~Pipeline();

  // The upstream task: follows the relay (or, on an edge, the stream) into the sinks until the
  // stop. It keeps the pipeline
  // alive as long as its frame lives.
  Task run_upstream(Translator translator);

  // The clean stop, finished by `deadline` as far as the sinks allow: no frame is taken from now
  // on; the upstream thread (`upstream_executor`) is let reach a point between frames; the
  // durable sinks make safe what they took; the cursor file names the lowest durable point.
  void stop(const boost::asio::any_io_executor& upstream_executor,
            std::chrono::steady_clock::time_point deadline);

  // Why a sink holds the service back, for /health; empty when none does.
  std::string problem() const;

  // The newest time_us stamped, for the subscribe endpoint's judgement of cursors.
  std::shared_ptr<const sink::NewestStamp> newest_stamp() const { return newest_stamp_; }

  // The journal, when configured (for replay to subscribers).
  journal::JournalSink* journal() const { return journal_.get(); }

 private:
  Pipeline() = default;

  std::shared_ptr<sink::IntakeGate> gate_ = std::make_shared<sink::IntakeGate>();
  std::shared_ptr<sink::NewestStamp> newest_stamp_ = std::make_shared<sink::NewestStamp>();
  std::unique_ptr<journal::JournalSink> journal_;
  std::uint64_t journal_max_age_secs_ = 0;
  std::unique_ptr<fanout::RingSink> ring_;
  std::unique_ptr<nats::NatsSink> nats_;
  std::unique_ptr<upstream::Intake> intake_;
  std::unique_ptr<upstream::CursorKeeper> keeper_;
  // An edge's stream, instead of a relay.
  std::optional<nats::NatsSettings> follow_;
  std::shared_ptr<upstream::FollowStatus> follow_status_ =
      std::make_shared<upstream::FollowStatus>();
};

}  // namespace tarnwell
