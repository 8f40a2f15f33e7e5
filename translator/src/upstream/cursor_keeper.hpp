#pragma once
// The one writer of the cursor file. Every frame that all sinks took is noted with its position
// and the relay's seq; the file names the latest frame at or below the lowest point that every
// durable sink has made safe (the latest frame taken, without durable sinks). It is written every
// flush interval, at every connection end and at the stop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sink/sink.hpp"

namespace tarnwell::upstream {

class CursorKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // `durable` are the sinks whose durable points hold the cursor back; they outlive the keeper.
  CursorKeeper(std::filesystem::path path, std::uint64_t flush_secs,
               std::vector<const sink::Sink*> durable, Now now = &Clock::now);

  // Every sink took frame `position`; `seq` is the relay's, if it carried one.
  void taken(std::uint64_t position, std::optional<std::int64_t> seq);
  // Writes the durable point if the flush interval has passed since the last check that did.
  void check();
  // Writes the durable point now if it moved since the last write; false only if a write failed.
  // `final_flush` names the failure as the end of a connection's or the service's.
  bool flush(bool final_flush = true);

  // The relay's seq of the latest frame every sink took in this process, if any: where a
  // reconnect resumes.
  std::optional<std::int64_t> latest_taken_seq() const;
  // What the file was last written with by this keeper.
  std::optional<std::int64_t> written() const;
  const std::filesystem::path& path() const { return path_; }
  Clock::duration interval() const { return interval_; }

 private:
  std::uint64_t durable_position_locked() const;
  bool write_locked(bool final_flush);

  const std::filesystem::path path_;
  Clock::duration interval_;
  const Now now_;
  const std::vector<const sink::Sink*> durable_;
  mutable std::mutex mu_;
  // (position, seq) of frames taken with a seq, oldest first; trimmed to the durable point.
  std::deque<std::pair<std::uint64_t, std::int64_t>> marks_;
  std::uint64_t latest_taken_ = 0;
  std::optional<std::int64_t> latest_taken_seq_;
  std::uint64_t written_position_ = 0;
  std::optional<std::int64_t> written_seq_;
  Clock::time_point last_flush_at_;
};

}  // namespace tarnwell::upstream
