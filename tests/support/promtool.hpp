#pragma once
// Runs `promtool check metrics` over an exposition text; skips the test when promtool is absent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "command.hpp"

namespace tarnwell::testing {

// Returns promtool's verdict and output; an empty optional means promtool is not installed.
inline std::optional<std::pair<bool, std::string>> promtool_check(const std::string& exposition) {
  if (!have_program("promtool")) return std::nullopt;
  char path[] = "/tmp/tarnwell-exposition-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::make_pair(false, std::string("mkstemp failed"));
  ::close(fd);
  std::ofstream(path, std::ios::binary) << exposition;
  const CommandResult result = run_command(std::string("promtool check metrics < ") + path);
  ::unlink(path);
  return std::make_pair(result.status == 0, result.output);
}

}  // namespace tarnwell::testing
