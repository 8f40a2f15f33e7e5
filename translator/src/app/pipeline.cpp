#include "app/pipeline.hpp"

#include <future>

#include <boost/asio/post.hpp>

#include "nats/nats_connection.hpp"
#include "telemetry/health_checks.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/supervisor.hpp"

namespace tarnwell {

namespace {

using Clock = std::chrono::steady_clock;

// The pump's thread reaches a point between frames within this, unless it is stuck in a system
// call (a cursor write on a hung disk): the stop then goes on without it.
constexpr std::chrono::seconds kBetweenFrames{2};
// How long the stop waits for the stream's acknowledgements of what NATS took, and for the
// journal's last sync (longer only on a disk that hangs).
constexpr std::chrono::seconds kNatsFinish{5};
constexpr std::chrono::seconds kJournalFinish{2};

// The edge's connection to the stream, opened like the NATS sink's: same options, credentials
// and TLS.
upstream::FollowTarget follow_target(const nats::NatsSettings& settings) {
  return {settings.stream, settings.subject_prefix, nats::server_list(settings),
          [settings]() -> Result<natsConnection*, Error> {
            auto options = nats::connection_options(settings, {});
            if (!options) return Err(std::move(options).error());
            natsConnection* connection = nullptr;
            const natsStatus s = natsConnection_Connect(&connection, *options);
            natsOptions_Destroy(*options);
            if (s != NATS_OK) return fail(nats::nats_error_text(s));
            return connection;
          }};
}

}  // namespace

Result<std::shared_ptr<Pipeline>, Error> Pipeline::build(const Config& config,
                                                         EventRing::Sender sender) {
  const Translator& translator = config.translator;
  std::shared_ptr<Pipeline> pipeline(new Pipeline);
  std::vector<sink::Sink*> sinks;
  if (config.journal) {
    auto journal = journal::JournalSink::open(*config.journal, pipeline->gate_);
    if (!journal) return Err(std::move(journal).error());
    pipeline->journal_ = std::move(journal).value();
    pipeline->journal_max_age_secs_ = config.journal->max_age_secs;
    sinks.push_back(pipeline->journal_.get());
    pipeline->newest_stamp_->set(pipeline->journal_->newest_time_us().value_or(0));
    metrics::journal_max_bytes().set(static_cast<std::int64_t>(config.journal->max_bytes));
    metrics::journal_newest_event_timestamp_seconds().compute_with(
        [stamp = pipeline->newest_stamp_] { return stamp->get() / 1'000'000; });
  }
  pipeline->ring_ = std::make_unique<fanout::RingSink>(std::move(sender));
  sinks.push_back(pipeline->ring_.get());
  if (config.nats) {
    pipeline->nats_ =
        nats::NatsSink::start(*config.nats, pipeline->gate_, translator.reconnect_min_delay_ms,
                              translator.reconnect_max_delay_ms);
    sinks.push_back(pipeline->nats_.get());
    metrics::nats_max_in_flight().set(static_cast<std::int64_t>(config.nats->max_in_flight));
  }
  pipeline->follow_ = config.follow;
  if (config.follow) {
    metrics::follow_stream_seq();
    metrics::follow_lag_messages();
    metrics::follow_redeliveries();
  }
  pipeline->intake_ = std::make_unique<upstream::Intake>(std::move(sinks), pipeline->gate_);
  pipeline->keeper_ = std::make_unique<upstream::CursorKeeper>(
      translator.cursor_path, translator.cursor_flush_secs, pipeline->intake_->durable_sinks());
  health::add_check([weak = std::weak_ptr(pipeline)] {
    const auto alive = weak.lock();
    return alive ? alive->problem() : std::string();
  });
  return std::shared_ptr<Pipeline>(std::move(pipeline));
}

Pipeline::~Pipeline() = default;

Task Pipeline::run_upstream(Translator translator) {
  const auto self = shared_from_this();
  sink::JournalNumbering* numbering = journal_ ? &journal_->numbering() : nullptr;
  if (follow_) {
    std::optional<upstream::FollowJournal> journal;
    if (journal_) journal = upstream::FollowJournal{numbering, journal_max_age_secs_};
    co_return co_await upstream::run_follower(follow_target(*follow_), std::move(translator),
                                              *intake_, *keeper_, journal, newest_stamp_,
                                              follow_status_);
  }
  // Never earlier than the newest event the journal holds.
  upstream::FrameClock clock(journal_ ? journal_->newest_time_us().value_or(0) : 0);
  clock.publish_to(newest_stamp_);
  co_return co_await upstream::run_upstream(std::move(translator), *intake_, *keeper_,
                                            std::move(clock), numbering);
}

std::string Pipeline::problem() const {
  if (follow_) {
    if (std::string problem = follow_status_->problem(); !problem.empty()) return problem;
  }
  if (journal_) {
    if (std::string problem = journal_->problem(); !problem.empty()) return problem;
  }
  if (nats_) return nats_->problem();
  return {};
}

void Pipeline::stop(const boost::asio::any_io_executor& upstream_executor,
                    Clock::time_point deadline) {
  intake_->close();
  // The upstream runtime has one thread: a handler runs there only while the pump waits, so
  // once this one ran, every frame is either taken by all sinks and noted, or not taken.
  auto between = std::make_shared<std::promise<void>>();
  auto reached = between->get_future();
  boost::asio::post(upstream_executor, [between] { between->set_value(); });
  if (reached.wait_until(std::min(deadline, Clock::now() + kBetweenFrames)) !=
      std::future_status::ready) {
    log::warn(log::kUpstream, "the frame pump did not pause in time; stopping without it");
  }
  if (journal_) journal_->finish(std::min(deadline, Clock::now() + kJournalFinish));
  if (nats_) nats_->finish(std::min(deadline, Clock::now() + kNatsFinish));
  keeper_->flush();
  if (const auto written = keeper_->written()) {
    log::info(log::kUpstream, "cursor at stop",
              {log::i64("seq", *written), log::display("path", keeper_->path().string())});
  }
}

}  // namespace tarnwell
