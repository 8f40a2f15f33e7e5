#pragma once
// Loading the configuration file into its records.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

// Reads and decodes the TOML file. The error's message is the cause (OS read error with
// " (os error N)", or the TOML reader's multi-line text); the caller adds "load config from".
Result<Config, Error> load_config(const std::filesystem::path& path);
// Decodes TOML text (exposed for tests).
Result<Config, Error> parse_config(std::string_view text);

}  // namespace tarnwell
