#pragma once
// The configuration the service runs with, every default filled in, written back as TOML.

#include <string>

#include "app/config/config.hpp"

namespace tarnwell {

// A TOML document that the configuration reader decodes to `config` again.
std::string effective_config_toml(const Config& config);

}  // namespace tarnwell
