#pragma once
// The line layouts: text (optionally styled with ANSI escapes, or for the journal) and one JSON
// object per line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/logging.hpp"

namespace tarnwell::log {

// JournalText: text with the journal's priority prefix, without style or timestamp.
enum class Layout : std::uint8_t { Text, StyledText, JournalText, Json };

// UTC, six fractional digits and Z; "<unknown time>" when the clock cannot be read.
std::string current_timestamp();
// The same layout for microseconds since the Unix epoch.
std::string rfc3339_us(std::int64_t time_us);

// One whole line, newline included.
std::string format_line(Layout layout, std::string_view timestamp, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields);

}  // namespace tarnwell::log
