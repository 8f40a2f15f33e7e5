#include "telemetry/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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
  Layout layout;         // of standard output
  Layout stderr_layout;  // of the lines the filter drops but the operator must see
};

// Installed once and never freed: threads may still log while the process ends.
std::atomic<const Logger*> g_logger{nullptr};
// Keeps lines whole and in completion order even when a write(2) comes back partial.
std::mutex g_write_mutex;

void write_stderr(std::string_view text) {
  (void)sys::write_all(STDERR_FILENO, text);
}

bool set_and_not_empty(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

Filter build_filter(const Logging& logging) {
  if (const char* env = std::getenv("TARNWELL_LOG")) {
    const std::string_view text(env);
    constexpr std::string_view kIgnored = "ignoring TARNWELL_LOG, using logging.level instead: ";
    if (!decode::cbor::is_valid_utf8(text)) {
      write_stderr(std::string(kIgnored) + "not valid UTF-8\n");
    } else if (auto strict = Filter::parse_strict(text); !strict) {
      write_stderr(std::string(kIgnored) + utf8_lossy(strict.error()) + "\n");
    } else if (!strict->empty()) {
      return std::move(strict).value();
    }
    // An empty variable supplies no directive, so it does not override `level`: not a mistake.
  }
  return Filter::parse_lenient(logging.level, [](std::string_view piece, std::string_view why) {
    write_stderr("ignoring `" + utf8_lossy(piece) + "`: " + std::string(why) + "\n");
  });
}

// Escapes are noise in files and pipes, so text is styled on a terminal only; NO_COLOR forbids
// it everywhere, FORCE_COLOR asks for it everywhere else. The journal gets its priority prefix.
Layout choose_layout(const Logging& logging, int fd) {
  if (logging.format == "json") return Layout::Json;
  if (is_journal_stream(fd)) return Layout::JournalText;
  if (set_and_not_empty("NO_COLOR")) return Layout::Text;
  if (set_and_not_empty("FORCE_COLOR") || ::isatty(fd) == 1) return Layout::StyledText;
  return Layout::Text;
}

void write_line(int fd, const std::string& line) {
  int error = 0;
  {
    std::lock_guard lock(g_write_mutex);
    error = sys::write_all(fd, line);
  }
  if (error != 0 && fd == STDOUT_FILENO) {
    write_stderr("tarnwell-translator: a log line was lost: writing to standard output failed: " +
                 os_error_text(error) + "\n");
  }
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write_fields(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  write_line(STDOUT_FILENO,
             format_line(logger->layout, current_timestamp(), level, target, message, fields));
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  write_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write_past_filter(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields) {
  const std::span<const Field> all(fields.begin(), fields.size());
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr && logger->filter.enabled(level, target)) {
    write_fields(level, target, message, all);
    return;
  }
  const Layout layout = logger != nullptr ? logger->stderr_layout : Layout::Text;
  write_line(STDERR_FILENO, format_line(layout, current_timestamp(), level, target, message, all));
}

std::vector<Field> with_subjects(std::initializer_list<Field> fields,
                                 const std::vector<ErrorSubject>& about) {
  std::vector<Field> out(fields);
  for (const ErrorSubject& subject : about)
    out.push_back(display(subject.name, subject.value));
  return out;
}

Result<void, Error> install(const Logging& logging) {
  auto logger =
      std::make_unique<Logger>(Logger{build_filter(logging), choose_layout(logging, STDOUT_FILENO),
                                      choose_layout(logging, STDERR_FILENO)});
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return Err(Error{"a process-wide logger is already installed", {}});
  }
  logger.release();
  return Ok{};
}

}  // namespace tarnwell::log
