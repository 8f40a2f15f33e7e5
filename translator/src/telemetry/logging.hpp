#pragma once
// The process-wide structured logger: level, target, fixed message, then named fields in order.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kMain = "tarnwell_translator";
inline constexpr std::string_view kUpstream = "tarnwell_translator::upstream";
inline constexpr std::string_view kIpcServer = "tarnwell_translator::ipc_server";
inline constexpr std::string_view kNats = "tarnwell_translator::nats";
inline constexpr std::string_view kJournal = "tarnwell_translator::journal";
inline constexpr std::string_view kSubscribe = "tarnwell_translator::subscribe";

struct Field {
  enum class Kind : std::uint8_t { Str, Display, I64, U64, Bool };
  std::string_view name;
  Kind kind = Kind::Display;
  std::string_view text;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  bool boolean = false;
};

// A plain string: quoted with escapes in text lines.
inline Field str(std::string_view name, std::string_view value) {
  return {name, Field::Kind::Str, value};
}
// A display value (URL, path, error message): bare in text lines, control characters escaped.
inline Field display(std::string_view name, std::string_view value) {
  return {name, Field::Kind::Display, value};
}
inline Field i64(std::string_view name, std::int64_t value) {
  return {name, Field::Kind::I64, {}, value};
}
inline Field u64(std::string_view name, std::uint64_t value) {
  return {name, Field::Kind::U64, {}, 0, value};
}
inline Field boolean(std::string_view name, bool value) {
  return {name, Field::Kind::Bool, {}, 0, 0, value};
}

// Whether a line of this level and target passes the installed filter (false before install).
bool enabled(Level level, std::string_view target);
// Formats and writes one whole line to stdout if it passes the filter.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The same with fields known only at run time, such as an error's subjects.
void write_fields(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields);
// For start-up warnings the operator must see whatever the filter says: the line goes to
// standard output when the filter passes it, and to standard error when it does not (or before
// a logger is installed).
void write_past_filter(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields = {});

// `fields` followed by one display field per subject of the error (path=, addr=, url=).
std::vector<Field> with_subjects(std::initializer_list<Field> fields,
                                 const std::vector<ErrorSubject>& about);

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info, target)) write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error, target)) write(Level::Error, target, message, fields);
}

// Installs the process-wide logger from TARNWELL_LOG (when valid; why it is not goes to standard
// error) or `logging.level`, with the text or JSON layout. Text is styled only on a terminal,
// unless NO_COLOR (non-empty) forbids it or FORCE_COLOR (non-empty) asks for it anyway. Fails if
// a logger is already installed.
Result<void, Error> install(const Logging& logging);

}  // namespace tarnwell::log
