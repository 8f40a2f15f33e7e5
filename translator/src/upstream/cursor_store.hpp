#pragma once
// The resume cursor on disk: the seq of the latest frame taken in, as decimal text and a line feed.
// The upstream task writes the file; with the NATS sink the stop writes it once more, so writes
// take turns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

// A missing or blank file is no cursor, not an error. Surrounding Unicode white space, a sign and
// leading zeros are accepted.
Result<std::optional<std::int64_t>, Error> read_cursor(const std::filesystem::path& path);

// Writes the cursor file's name plus ".tmp" beside it, syncs it, renames it over the cursor file
// and syncs the directory, so a crash or power cut leaves either the old or the new value and a
// returned write stays. The error is the OS message alone.
Result<void, Error> write_cursor(const std::filesystem::path& path, std::int64_t seq);

// `path` plus ".tmp" (the name "cursor.tmp" appended when `path` has no final file name).
std::filesystem::path temporary_cursor_path(const std::filesystem::path& path);

// One connection's flush state: the cursor file trails the stream by about one flush interval,
// checked only when a message arrives; the end of the connection, however it ends, writes
// whatever is still unwritten.
class CursorFlusher {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  CursorFlusher(std::filesystem::path path, std::uint64_t flush_secs, Now now = &Clock::now);

  void observe(std::int64_t seq) { latest_seq_ = seq; }
  // Runs after every message that does not end the connection.
  void check();
  // Runs once when the connection ends.
  void final_flush();

  std::optional<std::int64_t> latest_seq() const { return latest_seq_; }

 private:
  bool unwritten() const { return latest_seq_ && latest_seq_ != flushed_seq_; }

  std::filesystem::path path_;
  Clock::duration interval_;
  Now now_;
  Clock::time_point last_flush_at_;
  std::optional<std::int64_t> latest_seq_;
  std::optional<std::int64_t> flushed_seq_;
};

}  // namespace tarnwell::upstream
