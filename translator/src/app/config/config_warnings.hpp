#pragma once
// Values the configuration reader accepts by design but that are probably mistakes: unknown keys,
// level and format texts that almost name something, URLs the upstream cannot follow, and the
// like. Start-up logs them at WARN and carries on; --check-config prints them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"

namespace tarnwell {

struct ConfigWarning {
  std::string key;         // dotted, e.g. "translator.upstream_url"
  std::uint32_t line = 0;  // where the document sets it; 0 when it does not
  std::string problem;
};

// `document` is the text `config` was decoded from.
std::vector<ConfigWarning> config_warnings(std::string_view document, const Config& config);

// "line N: key: problem" (without the line when unknown).
std::string describe(const ConfigWarning& warning);

// Logs each warning once at WARN; one the log filter would drop goes to standard error instead.
void log_config_warnings(const std::vector<ConfigWarning>& warnings);

}  // namespace tarnwell
