#pragma once
// Runs `promtool check metrics` over an exposition text; skips the test when promtool is absent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarnwell::testing {

// Returns promtool's verdict and output; an empty optional means promtool is not installed.
inline std::optional<std::pair<bool, std::string>> promtool_check(const std::string& exposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  char path[] = "/tmp/tarnwell-exposition-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::make_pair(false, std::string("mkstemp failed"));
  ::close(fd);
  std::ofstream(path, std::ios::binary) << exposition;
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  ::unlink(path);
  return std::make_pair(status == 0, output);
}

}  // namespace tarnwell::testing
