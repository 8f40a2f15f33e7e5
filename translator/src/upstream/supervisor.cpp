#include "upstream/supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/cursor_store.hpp"
#include "upstream/frame_pump.hpp"

namespace tarnwell::upstream {
namespace {

std::string describe_cursor(std::optional<std::int64_t> cursor) {
  return cursor ? "Some(" + std::to_string(*cursor) + ")" : "None";
}

// Waits in steps of at most a day: a delay near 2^64 ms lies beyond the timer's range.
boost::asio::awaitable<void> wait_ms(std::uint64_t ms) {
  constexpr std::uint64_t kStepMs = std::uint64_t{24} * 3600 * 1000;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  do {
    const std::uint64_t step = std::min(ms, kStepMs);
    timer.expires_after(std::chrono::milliseconds(step));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    ms -= step;
  } while (ms > 0);
}

}  // namespace

void Backoff::after_connection(bool ended_normally) {
  if (ended_normally) {
    ms_ = min_ms_;
    return;
  }
  const std::uint64_t doubled = ms_ > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : ms_ * 2;
  ms_ = std::min(doubled, max_ms_);
}

std::string build_stream_url(std::string_view upstream_url, std::optional<std::int64_t> cursor) {
  std::string url(upstream_url);
  if (!cursor) return url;
  url += upstream_url.find('?') == std::string_view::npos ? "?cursor=" : "&cursor=";
  url += std::to_string(*cursor);
  return url;
}

boost::asio::awaitable<TaskResult> run_upstream(Translator translator,
                                                JetstreamChannel::Sender sender) {
  const WantedSet wanted_set = make_wanted_set(translator.wanted_collections);
  Backoff backoff(translator.reconnect_min_delay_ms, translator.reconnect_max_delay_ms);
  for (;;) {
    metrics::upstream_connected().set(0);
    std::optional<std::int64_t> cursor;
    if (auto read = read_cursor(translator.cursor_path)) {
      cursor = *read;
    } else {
      log::warn(log::kUpstream, "cursor read failed, starting from head",
                {log::display("err", read.error().message)});
    }
    const std::string url = build_stream_url(translator.upstream_url, cursor);
    log::info(log::kUpstream, "connecting to upstream",
              {log::display("url", url), log::display("starting_cursor", describe_cursor(cursor))});

    auto ended = co_await run_connection(url, translator.cursor_path, wanted_set, sender,
                                         translator.cursor_flush_secs);
    metrics::upstream_connected().set(0);
    if (ended) {
      log::warn(log::kUpstream, "upstream loop ended cleanly (stream closed)");
    } else {
      log::error(log::kUpstream, "upstream loop exited with error",
                 {log::display("err", ended.error().message)});
    }
    metrics::upstream_reconnects().with(ended ? "clean_eof" : "error").inc();

    log::info(log::kUpstream, "reconnecting after backoff",
              {log::u64("backoff_ms", backoff.delay_ms())});
    co_await wait_ms(backoff.delay_ms());
    backoff.after_connection(ended.ok());
  }
}

}  // namespace tarnwell::upstream
