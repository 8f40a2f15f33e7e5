/*
 * Decides under one mutex whether a repeated log line is written or just counted. The writer
 * builds a key from target and message, asks the limiter, and passes on the count of hidden lines
 * that it hands back.
 */
#include "telemetry/log_rate_limit.hpp"

#include <vector>

namespace tarnwell::log {

std::optional<std::uint64_t> RateLimiter::admit(std::string_view key,
                                                std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  Text* text = nullptr;
  if (auto found = texts_.find(std::string(key)); found != texts_.end()) {
    text = &found->second;
  } else if (texts_.size() < kMaxTexts) {
    text = &texts_.emplace(std::string(key), Text{now, 0, 0}).first->second;
  } else {
    text = &overflow_;
  }
  // A window opens with a line's arrival, not on a fixed grid. The suppressed count survives the
  // reset so that it can still be reported.
  if (now - text->window_start >= limit_.window) {
    text->window_start = now;
    text->written = 0;
  }
  if (text->written >= limit_.burst) {
    ++text->suppressed;
    return std::nullopt;
  }
  ++text->written;
  const std::uint64_t suppressed = text->suppressed;
  // With a burst of 3, ten quick lines write 3, and the next window's first line returns 7.
  text->suppressed = 0;
  return suppressed;
}

void write_limited(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
  // Never destroyed: threads may still log while the process ends.
  static RateLimiter& limiter = *new RateLimiter;
  std::string key(target);
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  key.push_back('\0');
  key.append(message);
  const auto suppressed = limiter.admit(key, std::chrono::steady_clock::now());
  if (!suppressed) return;
  if (*suppressed == 0) {
    write(level, target, message, fields);
    return;
  }
  std::vector<Field> all(fields);
  all.push_back(u64("suppressed", *suppressed));
  write_fields(level, target, message, all);
}

}  // namespace tarnwell::log
