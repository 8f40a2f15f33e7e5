#pragma once
// A program's output as lines, without their line feeds.

#include <sstream>
#include <string>
#include <vector>

namespace tarnwell::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace tarnwell::testing
