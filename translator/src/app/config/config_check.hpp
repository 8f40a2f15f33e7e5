#pragma once
// Loading the configuration as start-up does, with its warnings, and `--check-config`.

#include <filesystem>
#include <vector>

#include "app/config/config_warnings.hpp"
#include "common/error.hpp"
#include "common/settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

struct CheckedConfig {
  Config config;
  std::vector<ConfigWarning> warnings;
};

// Reads and decodes the file, then looks for suspicious values. The error is start-up's:
// "load config from PATH" caused by the read or decoding failure.
Result<CheckedConfig, Error> load_checked_config(const std::filesystem::path& path);

// --check-config: on success prints the effective configuration as TOML, then one
// "WARN line N: key: problem" line per warning, on standard output, and returns 0; a file that
// start-up would refuse gets start-up's error report on standard error and 1.
int run_config_check(const std::filesystem::path& path);

}  // namespace tarnwell
