#include "telemetry/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/os_error.hpp"
#include "common/utf8_lossy.hpp"
#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/sys/fd_io.hpp"
#include "telemetry/journald.hpp"
#include "telemetry/log_filter.hpp"
#include "telemetry/log_format.hpp"

namespace tarnwell::log {
namespace {

struct Logger {
  Filter filter;
  Layout layout;
};

// Installed once and never freed: threads may still log while the process ends.
std::atomic<const Logger*> g_logger{nullptr};
// Keeps lines whole and in completion order even when a write(2) comes back partial.
std::mutex g_write_mutex;

void write_stderr(std::string_view text) {
  (void)sys::write_all(STDERR_FILENO, text);
}

Filter build_filter(const Logging& logging) {
  if (const char* env = std::getenv("TARNWELL_LOG")) {
    const std::string_view text(env);
    if (decode::cbor::is_valid_utf8(text)) {
      auto strict = Filter::parse_strict(text);
      // An empty variable supplies no directive, so it does not override `level`.
      if (strict && !strict->empty()) return std::move(strict).value();
    }
  }
  return Filter::parse_lenient(logging.level, [](std::string_view piece, std::string_view why) {
    write_stderr("ignoring `" + utf8_lossy(piece) + "`: " + std::string(why) + "\n");
  });
}

Layout choose_layout(const Logging& logging) {
  if (logging.format == "json") return Layout::Json;
  if (stdout_is_journal()) return Layout::JournalText;
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? Layout::Text : Layout::StyledText;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  const std::string line = format_line(logger->layout, current_timestamp(), level, target, message,
                                       std::span<const Field>(fields.begin(), fields.size()));
  int error = 0;
  {
    std::lock_guard lock(g_write_mutex);
    error = sys::write_all(STDOUT_FILENO, line);
  }
  if (error != 0) {
    write_stderr("tarnwell-translator: a log line was lost: writing to standard output failed: " +
                 os_error_text(error) + "\n");
  }
}

Result<void, Error> install(const Logging& logging) {
  auto logger = std::make_unique<Logger>(Logger{build_filter(logging), choose_layout(logging)});
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return Err(Error{"a process-wide logger is already installed", {}});
  }
  logger.release();
  return Ok{};
}

}  // namespace tarnwell::log
