#include "upstream/supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/cursor_store.hpp"
#include "upstream/frame_pump.hpp"
#include "upstream/stream_url.hpp"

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

boost::asio::awaitable<TaskResult> run_upstream(Translator translator, Intake& intake,
                                                CursorKeeper& keeper, FrameClock clock,
                                                sink::JournalNumbering* numbering) {
  Upstream upstream{make_wanted_set(translator.wanted_collections),
                    translator.upstream_timeout_secs,
                    intake,
                    keeper,
                    std::move(clock),
                    numbering};
  Backoff backoff(translator.reconnect_min_delay_ms, translator.reconnect_max_delay_ms);
  // The connection's silence watch runs beside it; a strand keeps the two off each other.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  bool skip_cursor = false;
  for (;;) {
    metrics::upstream_connected().set(0);
    // A frame the sinks cannot take would only wait at the first one.
    if (!co_await intake.wait_until_accepting()) co_return Ok{};
    std::optional<std::int64_t> cursor;
    if (std::exchange(skip_cursor, false)) {
      // The relay has nothing after the cursor; the next flush replaces the file's.
    } else if (const auto taken = keeper.latest_taken_seq()) {
      cursor = *taken;
    } else if (auto read = read_cursor(translator.cursor_path)) {
      cursor = *read;
    } else {
      log::warn(log::kUpstream, "cursor read failed, starting from head",
                {log::display("err", read.error().message)});
    }
    const std::string url = build_stream_url(translator.upstream_url, cursor);
    log::info(log::kUpstream, "connecting to upstream",
              {log::display("url", url), log::display("starting_cursor", describe_cursor(cursor))});

    intake.connection_starting(cursor);
    const ConnectionEnd end = co_await boost::asio::co_spawn(strand, run_connection(url, upstream),
                                                             boost::asio::use_awaitable);
    metrics::upstream_connected().set(0);
    if (intake.closed()) co_return Ok{};
    if (end.result) {
      // The relay closed the stream properly (a restart, a deploy): routine, and reconnected.
      log::info(log::kUpstream, "upstream loop ended cleanly (stream closed)");
    } else {
      log::error(log::kUpstream, "upstream loop exited with error",
                 {log::display("err", end.result.error().message)});
    }
    metrics::upstream_reconnects().with(end.result ? "clean_eof" : "error").inc();
    if (end.relay_error == "FutureCursor" && cursor) {
      log::warn(log::kUpstream, "relay has nothing after the cursor, abandoning it",
                {log::i64("cursor", *cursor)});
      skip_cursor = true;
    }

    log::info(log::kUpstream, "reconnecting after backoff",
              {log::u64("backoff_ms", backoff.delay_ms())});
    co_await wait_ms(backoff.delay_ms());
    // A relay error frame is no orderly end for the delay: a relay refusing every attempt the
    // same way must not be asked again at the minimum rate. After a stream that delivered
    // frames it doubles the minimum, not the delay before that stream.
    backoff.after_connection(end.delivered || (end.result.ok() && !end.relay_error),
                             end.relay_error.has_value());
  }
}

}  // namespace tarnwell::upstream
