#include "upstream/frame_pump.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "telemetry/emitted_tally.hpp"
#include "telemetry/lazy_series.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/quiet_flush.hpp"
#include "upstream/websocket_client.hpp"

namespace tarnwell::upstream {
namespace {

using decode::DecodeError;
using decode::FrameKind;

using metrics::LazySeries;

class FramePump {
 public:
  FramePump(const WantedSet& wanted_set, FrameClock& clock, sink::JournalNumbering* numbering)
      : wanted_set_(wanted_set), clock_(clock), numbering_(numbering) {}

  // False when the message ends the connection in an orderly way. Pings are answered by the
  // caller, which owns the connection. After a binary message that decoded, frame_ready() holds
  // and frame() is what to offer to the sinks.
  bool on_message(const Received& received) {
    frame_ready_ = false;
    switch (received.kind) {
      case Received::Kind::Binary:
        return on_binary(received.payload);
      case Received::Kind::Text:
        log::warn_limited(log::kUpstream, "unexpected text frame",
                          {log::u64("len", received.payload.size())});
        return true;
      case Received::Kind::Close:
        log::warn(log::kUpstream, "upstream sent close frame",
                  {log::display("cf", received.close_frame)});
        return false;
      case Received::Kind::Oversize:
        log::warn_limited(log::kUpstream, "oversize message dropped",
                          {log::u64("len", received.oversize_bytes)});
        oversize_message().inc();
        return true;
      case Received::Kind::Ping:
      case Received::Kind::Pong:
        return true;
      case Received::Kind::Error:
        break;
    }
    return false;
  }

  bool frame_ready() const { return frame_ready_; }
  std::optional<std::int64_t> seq() const { return frame_.seq; }
  const std::vector<sink::EventItem>& events() const { return events_; }

  bool delivered() const { return delivered_; }
  const std::optional<std::string>& relay_error() const { return relay_error_; }

  // Counts what was taken since the last call. One update of each counter per burst: an atomic
  // operation per event or frame would stall on the stores of the frame just encoded.
  void flush_tallies() {
    if (bytes_tally_ != 0) bytes_received_.inc(std::exchange(bytes_tally_, 0));
    for (std::size_t kind = 0; kind < received_tally_.size(); ++kind) {
      if (received_tally_[kind] == 0) continue;
      received_.get(metrics::events_received(), kind, decode::label(static_cast<FrameKind>(kind)))
          .inc(std::exchange(received_tally_[kind], 0));
    }
    emitted_.flush();
  }

 private:
  // False when the relay sent an #error frame.
  bool on_binary(std::span<const std::uint8_t> payload) {
    bytes_tally_ += payload.size();
    const std::int64_t time_us = clock_.stamp();
    last_frame_at_.set(time_us / 1'000'000);
    auto decoded = decode::decode_frame_into(frame_, payload, time_us);
    if (!decoded) return on_decode_error(decoded.error());

    decode::DecodedFrame& frame = frame_;
    delivered_ = true;
    ++received_tally_[static_cast<std::size_t>(frame.frame_kind)];
    if (frame.frame_kind == FrameKind::CommitTooBig) {
      // The relay's own notice that a commit was too large to carry: nothing here can fetch it or
      // act on it, and it is counted (events_dropped_total{reason="too_big"}).
      log::info_limited(log::kUpstream, "upstream sent tooBig commit; dropping");
      too_big().inc();
    }
    if (frame.seq) metrics::cursor_seq().set(*frame.seq);
    if (frame.event_time_us) {
      metrics::upstream_lag_seconds().set((time_us - *frame.event_time_us) / 1'000'000);
    }
    events_.clear();
    if (numbering_ != nullptr) numbering_->begin_frame(frame.seq);
    for (std::size_t i = 0; i < frame.events.size(); ++i)
      emit(frame.events[i], static_cast<std::uint32_t>(i));
    frame_ready_ = true;
    return true;
  }

  bool on_decode_error(const DecodeError& error) {
    const auto kind = static_cast<std::size_t>(error.kind);
    if (error.kind == DecodeError::Kind::UpstreamError) {
      log::warn(log::kUpstream, "upstream #error frame — aborting connection",
                {log::display("error", error.error), log::display("message", error.message)});
      parse_errors_.get(metrics::parse_errors(), kind, error.class_label()).inc();
      relay_error_ = error.error;
      return false;
    }
    parse_errors_.get(metrics::parse_errors(), kind, error.class_label()).inc();
    if (log::enabled(log::Level::Debug, log::kUpstream)) {
      log::write(log::Level::Debug, log::kUpstream, "parse error",
                 {log::display("err", error.diagnostic())});
    }
    return true;
  }

  // `index`: the event's among the frame's, before the collection filter.
  void emit(const decode::EventView& event, std::uint32_t index) {
    if (!wanted_set_.empty() && event.kind == decode::EventKind::Commit && event.commit &&
        !wanted_set_.matches(std::string_view(event.commit->collection))) {
      metrics::events_filtered().with(event.commit->collection).inc();
      return;
    }
    // Encoded once, here, for every sink; one too large for a frame is dropped once, for all.
    const sink::JournalPlace place =
        numbering_ != nullptr ? numbering_->next_place() : sink::JournalPlace();
    auto outbound = sink::make_outbound(event, place, index);
    if (!outbound) {
      oversize_event().inc();
      const decode::CommitView* commit = event.commit ? &*event.commit : nullptr;
      log::warn_limited(
          log::kUpstream, "event exceeds the IPC frame limit; dropping",
          {log::str("did", event.did), log::str("collection", commit ? commit->collection : ""),
           log::str("rkey", commit ? commit->rkey : ""),
           log::u64("size", outbound.error().payload_size)});
      return;
    }
    // Numbered once it is sure to be offered: the journal's numbers have no gaps.
    if (numbering_ != nullptr) numbering_->advance();
    emitted_.count(event.kind);
    events_.push_back(std::move(outbound).value());
  }

  metrics::Counter& too_big() {
    if (too_big_ == nullptr) too_big_ = &metrics::events_dropped().with("too_big");
    return *too_big_;
  }

  metrics::Counter& oversize_event() {
    if (oversize_event_ == nullptr) oversize_event_ = &metrics::events_dropped().with("oversize");
    return *oversize_event_;
  }

  // Its own class: the message never reached the decoder, and its seq is unknown.
  metrics::Counter& oversize_message() {
    if (oversize_message_ == nullptr) {
      oversize_message_ = &metrics::parse_errors().with("oversize_message");
    }
    return *oversize_message_;
  }

  const WantedSet& wanted_set_;
  FrameClock& clock_;
  sink::JournalNumbering* numbering_;  // none without a journal
  // Reused for every message: decoding allocates nothing once it has grown to fit.
  decode::DecodedFrame frame_;
  std::vector<sink::EventItem> events_;  // the latest frame's, emitted
  bool frame_ready_ = false;
  metrics::Counter& bytes_received_ = metrics::upstream_bytes_received();
  metrics::Gauge& last_frame_at_ = metrics::last_event_timestamp_seconds();
  LazySeries<7> received_;
  std::uint64_t bytes_tally_ = 0;                  // since the last flush
  std::array<std::uint64_t, 7> received_tally_{};  // since the last flush, by frame kind
  LazySeries<7> parse_errors_;
  metrics::EmittedTally emitted_;
  metrics::Counter* too_big_ = nullptr;
  metrics::Counter* oversize_event_ = nullptr;
  metrics::Counter* oversize_message_ = nullptr;
  bool delivered_ = false;
  std::optional<std::string> relay_error_;
};

// Far beyond any useful deadline, and small enough to add to a clock reading twice.
std::chrono::seconds timeout_of(std::uint64_t secs) {
  constexpr std::uint64_t kLongest = std::uint64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongest)));
}

}  // namespace

boost::asio::awaitable<ConnectionEnd> run_connection(std::string url, Upstream& upstream) {
  ConnectionEnd end;
  auto connected = co_await connect_websocket(url, timeout_of(upstream.upstream_timeout_secs));
  if (!connected) {
    end.result = Err(std::move(connected).error());
    co_return end;
  }
  WebSocketClient& client = **connected;
  log::info(log::kUpstream, "upstream upgraded", {log::display("status", client.status())});
  metrics::upstream_connected().set(1);

  Intake& intake = upstream.intake;
  CursorKeeper& keeper = upstream.keeper;
  FramePump pump(upstream.wanted_set, upstream.clock, upstream.numbering);
  // Whatever the sinks hold goes on, and the subscribers are woken, before anything here waits.
  const auto end_burst = [&pump, &intake] {
    pump.flush_tallies();
    intake.end_burst();
  };
  // Waiting on our own sinks is not the relay's silence.
  const auto quiet_flush = std::make_shared<QuietFlush>(
      co_await boost::asio::this_coro::executor, keeper, quiet_flush_interval(keeper.interval()));
  quiet_flush->start();
  const auto while_held = [&] {
    end_burst();
    client.pause_silence_watch(true);
    keeper.check();
  };
  for (;;) {
    if (!client.message_ready()) end_burst();
    const Received received = co_await client.receive();
    if (received.kind == Received::Kind::Error) {
      end.result = Err(Error{received.error, {}});
      break;
    }
    if (received.kind == Received::Kind::Ping) {
      end_burst();
      if (auto sent = co_await client.send_pong(received.payload); !sent) {
        if (auto silent = client.silence()) {
          end.result = Err(Error{std::move(*silent), {}});
        } else {
          log::warn_limited(log::kUpstream, "pong send failed",
                            {log::display("err", sent.error().message)});
        }
        break;
      }
    } else if (!pump.on_message(received)) {
      break;
    } else if (pump.frame_ready()) {
      // In relay order, before the next message is read: intake waits here while a sink is full.
      const sink::RelayFrame frame{++upstream.last_position, pump.seq(), pump.events()};
      std::uint32_t taken = 0;
      if (!intake.try_offer(frame, taken)) {
        const bool offered = co_await intake.offer_when_taken(frame, taken, while_held);
        client.pause_silence_watch(false);
        if (!offered) break;  // the service is stopping
      }
      keeper.taken(frame.position, frame.seq);
    }
    if (intake.closed()) break;
    keeper.check();
  }
  quiet_flush->stop();
  end_burst();
  keeper.flush();
  end.delivered = pump.delivered();
  end.relay_error = pump.relay_error();
  co_return end;
}

}  // namespace tarnwell::upstream
