/*
 * Tells whether a descriptor is the journal's stream and supplies the priority prefix for a log
 * level. Any absent or malformed part of the variable counts as "not the journal".
 */
#include "telemetry/journald.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace tarnwell::log {
namespace {

bool parse_decimal(std::string_view text, std::uintmax_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be consumed, so "12x" fails, as do an empty text and a number too large
  // for the type.
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool is_journal_stream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  if (!parse_decimal(text.substr(0, colon), device) ||
      !parse_decimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  // Both have to match, since an inode number is unique only within its device.
  return status.st_dev == device && status.st_ino == inode;
}

std::string_view journal_priority_prefix(Level level) {
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
      break;
  }
  return "<7>";
}

}  // namespace tarnwell::log
