#include "nats/nats_sink.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/health_checks.hpp"
#include "telemetry/logging.hpp"
#include "upstream/cursor_store.hpp"
#include "upstream/supervisor.hpp"

namespace tarnwell::nats {
namespace {

namespace asio = boost::asio;

std::optional<std::uint64_t> resume_cursor(const std::filesystem::path& cursor_path) {
  const auto read = upstream::read_cursor(cursor_path);
  if (!read || !*read || **read < 0) return std::nullopt;
  return static_cast<std::uint64_t>(**read);
}

}  // namespace

std::shared_ptr<NatsSink> NatsSink::create(NatsSettings settings) {
  std::shared_ptr<NatsSink> sink(new NatsSink(std::move(settings)));
  health::add_check([weak = std::weak_ptr(sink)] {
    const auto alive = weak.lock();
    return alive ? alive->problem() : std::string();
  });
  return sink;
}

std::string NatsSink::problem() const {
  std::lock_guard lock(mu_);
  if (!publisher_) {
    return start_error_.empty() ? "NATS sink starting" : "NATS unreachable: " + start_error_;
  }
  return publisher_->health().reason;
}

asio::awaitable<NatsPublisher*> NatsSink::start(const std::filesystem::path& cursor_path,
                                                std::uint64_t min_delay_ms,
                                                std::uint64_t max_delay_ms) {
  upstream::Backoff backoff(std::max<std::uint64_t>(min_delay_ms, 1),
                            std::max(min_delay_ms, max_delay_ms));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Read at each attempt: the watermark starts where the cursor stands.
    using Started = Result<std::unique_ptr<NatsPublisher>, Error>;
    // Wrapped: an awaited result must be default-constructible.
    std::optional<Started> attempt = co_await asio::co_spawn(
        blocking_,
        [&]() -> asio::awaitable<std::optional<Started>> {
          co_return NatsPublisher::start(settings_, resume_cursor(cursor_path));
        },
        asio::use_awaitable);
    Started& started = *attempt;
    if (started) {
      std::lock_guard lock(mu_);
      publisher_ = std::move(*started);
      co_return publisher_.get();
    }
    {
      std::lock_guard lock(mu_);
      start_error_ = started.error().message;
    }
    log::warn(
        log::kNats, "NATS sink not started; the relay is not read until it is",
        {log::display("err", started.error().message), log::u64("retry_ms", backoff.delay_ms())});
    pause.expires_after(std::chrono::milliseconds(backoff.delay_ms()));
    co_await pause.async_wait(asio::use_awaitable);
    backoff.after_connection(false, false);
  }
}

Task NatsSink::run_upstream(Translator translator, EventRing::Sender sender) {
  // Kept alive by this frame: the pump may still hold the publisher after the service's wait.
  const auto self = shared_from_this();
  NatsPublisher* publisher = co_await start(
      translator.cursor_path, translator.reconnect_min_delay_ms, translator.reconnect_max_delay_ms);
  co_return co_await upstream::run_upstream(std::move(translator), std::move(sender), publisher);
}

void NatsSink::finish(const std::filesystem::path& cursor_path, std::chrono::milliseconds timeout) {
  // A start attempt still in the client's connect ends here, while the runtime can still take
  // its completion.
  blocking_.join();
  NatsPublisher* publisher = nullptr;
  {
    std::lock_guard lock(mu_);
    publisher = publisher_.get();
  }
  if (publisher == nullptr) return;
  publisher->close_intake();
  const bool flushed = publisher->flush(timeout);
  const auto watermark = publisher->watermark();
  const auto counters = publisher->counters();
  if (!flushed) {
    log::warn(log::kNats,
              "NATS acknowledgements still missing at stop; they are published again at "
              "the next start",
              {log::u64("in_flight", counters.in_flight)});
  }
  if (!watermark) return;
  if (auto written = upstream::write_cursor(cursor_path, static_cast<std::int64_t>(*watermark));
      !written) {
    log::error(log::kNats, "final cursor write failed",
               {log::display("err", written.error().message)});
    return;
  }
  log::info(log::kNats, "NATS sink stopped",
            {log::u64("cursor", *watermark), log::u64("acknowledged", counters.acknowledged)});
}

}  // namespace tarnwell::nats
