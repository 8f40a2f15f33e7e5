#pragma once
// The command line: --config (or TARNWELL_CONFIG), --help, --version.

#include <filesystem>

#include "tarnwell/result.hpp"

namespace tarnwell {

struct Args {
  std::filesystem::path config;
};

// On help, version or a usage error the output is already written and the error holds the exit
// status (0 or 2).
Result<Args, int> parse_command_line(int argc, const char* const* argv);

}  // namespace tarnwell
