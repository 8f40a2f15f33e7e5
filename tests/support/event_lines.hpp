#pragma once
// NDJSON event lines as the tools print them: split into lines, and the wall-clock stamp the
// translator gives each event taken out so that runs compare with tarnwell-decode's output.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "text_lines.hpp"

namespace tarnwell::testing {

// Replaces the value of the event's own time_us (the first one, right after "did") with 0 and
// returns it; -1 when the line has none.
inline std::int64_t take_time_us(std::string& line) {
  constexpr std::string_view key = ",\"time_us\":";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  const std::size_t digits = at + key.size();
  std::size_t end = digits;
  while (end < line.size() &&
         (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-'))
    ++end;
  const std::int64_t value = std::stoll(line.substr(digits, end - digits));
  line.replace(digits, end - digits, "0");
  return value;
}

}  // namespace tarnwell::testing
