#pragma once
// The command line: --config (or TARNWELL_CONFIG), --check-config, --help, --version.

#include <filesystem>

#include "tarnwell/result.hpp"

namespace tarnwell {

struct Args {
  std::filesystem::path config;
  bool check_config = false;  // print the effective configuration and its warnings, then exit
};

// On help, version or a usage error the output is already written and the error holds the exit
// status (0 or 2).
Result<Args, int> parse_command_line(int argc, const char* const* argv);

}  // namespace tarnwell
