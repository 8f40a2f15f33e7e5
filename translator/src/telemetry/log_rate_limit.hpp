#pragma once
// Rate limits for log lines that the network or local clients can trigger at will (a relay's
// stray text frames, subscribers connecting in a loop, accept failures): without them, a
// misbehaving peer writes the journal full at its own pace.
//
// Lines are limited per target and message text. In each window the first `burst` lines of one
// text are written as usual and the rest are only counted; the first line of that text written
// after the window carries `suppressed=N`, the number of its lines left out since the previous
// one written. A flood of one message therefore costs `burst` lines per window, and the count of
// what it hid arrives with the next line of that message. Different texts never hold each other
// back. Give a constant message and put what varies into fields, or every variant counts as a
// text of its own (at most kMaxTexts are tracked; lines of further texts share one allowance).
//
//   log::warn_limited(log::kUpstream, "unexpected text frame", {log::u64("len", n)});
//   log::info_limited(log::kIpcServer, "IPC subscriber connected");
//
// Thread-safe: one mutex, taken only for a line that passes the level filter.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "telemetry/logging.hpp"

namespace tarnwell::log {

struct RateLimit {
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  std::uint32_t burst = 3;  // lines per window and text written in full
};

// The bookkeeping, apart from the clock and the writing, so that it can be tested with made-up
// times.
class RateLimiter {
 public:
  static constexpr std::size_t kMaxTexts = 1024;

  explicit RateLimiter(RateLimit limit = {}) : limit_(limit) {}

  // Whether a line with `key` at `now` is written: nullopt when it is suppressed, otherwise the
  // number of lines of `key` suppressed since the last one written (to report with this one).
  std::optional<std::uint64_t> admit(std::string_view key,
                                     std::chrono::steady_clock::time_point now);

 private:
  struct Text {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t written = 0;  // in the current window
    std::uint64_t suppressed = 0;
  };

  RateLimit limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, Text> texts_;
  Text overflow_;  // shared by texts beyond kMaxTexts
};

// write() through the process-wide limiter (default RateLimit), adding `suppressed=N` when lines
// were left out before this one.
void write_limited(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {});

inline void debug_limited(std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug, target)) write_limited(Level::Debug, target, message, fields);
}
inline void info_limited(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info, target)) write_limited(Level::Info, target, message, fields);
}
inline void warn_limited(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn, target)) write_limited(Level::Warn, target, message, fields);
}
inline void error_limited(std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error, target)) write_limited(Level::Error, target, message, fields);
}

}  // namespace tarnwell::log
