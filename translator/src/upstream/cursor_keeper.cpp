#include "upstream/cursor_keeper.hpp"

#include <algorithm>

#include "common/utf8_lossy.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/cursor_store.hpp"

namespace tarnwell::upstream {
namespace {

// Marks kept while a durable sink lags. Past this they are thinned to an even spacing over the
// frames they span: the cursor may then name a frame up to that spacing older than it could
// (some more replay after a restart, never a gap), and a sink stalled for hours cannot grow the
// keeper without bound. A stall of 3.6 million frames (an hour of the live network) costs at
// most about 110 frames of replay.
constexpr std::size_t kMaxMarks = std::size_t{1} << 16;

}  // namespace

CursorKeeper::CursorKeeper(std::filesystem::path path, std::uint64_t flush_secs,
                           std::vector<const sink::Sink*> durable, Now now)
    : path_(std::move(path)), now_(now), durable_(std::move(durable)), last_flush_at_(now()) {
  // A period too long for the clock's range means the periodic check is never due.
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  interval_ = flush_secs >= kLongest
                  ? Clock::duration::max()
                  : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(flush_secs));
}

void CursorKeeper::taken(std::uint64_t position, std::optional<std::int64_t> seq) {
  std::lock_guard lock(mu_);
  latest_taken_ = position;
  if (!seq) return;
  latest_taken_seq_ = seq;
  marks_.emplace_back(position, *seq);
  if (marks_.size() > kMaxMarks) {
    const std::uint64_t span = marks_.back().first - marks_.front().first;
    const std::uint64_t spacing = span / (kMaxMarks / 2) + 1;
    std::deque<std::pair<std::uint64_t, std::int64_t>> thinned;
    std::uint64_t next = 0;
    for (const auto& mark : marks_) {
      if (mark.first < next) continue;
      thinned.push_back(mark);
      next = mark.first + spacing;
    }
    if (thinned.back() != marks_.back()) thinned.push_back(marks_.back());
    marks_ = std::move(thinned);
  }
}

std::uint64_t CursorKeeper::durable_position_locked() const {
  std::uint64_t position = latest_taken_;
  for (const sink::Sink* sink : durable_)
    position = std::min(position, sink->durable_position());
  return position;
}

void CursorKeeper::check() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  const Clock::duration elapsed =
      now > last_flush_at_ ? now - last_flush_at_ : Clock::duration::zero();
  if (elapsed < interval_) return;
  write_locked(false);
  last_flush_at_ = now_();
}

bool CursorKeeper::flush(bool final_flush) {
  std::lock_guard lock(mu_);
  return write_locked(final_flush);
}

bool CursorKeeper::write_locked(bool final_flush) {
  // The latest mark at or below the durable point; older marks are no longer needed.
  const std::uint64_t durable = durable_position_locked();
  while (marks_.size() > 1 && marks_[1].first <= durable)
    marks_.pop_front();
  if (marks_.empty() || marks_.front().first > durable) return true;
  const auto [position, seq] = marks_.front();
  if (position <= written_position_ || seq == written_seq_) return true;
  if (auto written = write_cursor(path_, seq); !written) {
    metrics::cursor_write_failures().inc();
    log::error(log::kUpstream, final_flush ? "final cursor flush failed" : "cursor flush failed",
               {log::display("err", written.error().message),
                log::display("path", utf8_lossy(path_.native()))});
    return false;
  }
  written_position_ = position;
  written_seq_ = seq;
  log::debug(log::kUpstream, "cursor flushed", {log::i64("seq", seq)});
  return true;
}

std::optional<std::int64_t> CursorKeeper::latest_taken_seq() const {
  std::lock_guard lock(mu_);
  return latest_taken_seq_;
}

std::optional<std::int64_t> CursorKeeper::written() const {
  std::lock_guard lock(mu_);
  return written_seq_;
}

}  // namespace tarnwell::upstream
