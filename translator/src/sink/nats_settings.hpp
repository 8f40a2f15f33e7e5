#pragma once
// Decoding of the optional `[translator.nats]` table.

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.hpp"
#include "common/nats_settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::sink {

using tarnwell::NatsSettings;

// Decodes the table's value; `document` is the whole configuration text, for the error's
// report of the faulty line (as the other tables' errors show it).
Result<NatsSettings, Error> decode_nats_settings(const toml::node& node, std::string_view document);

// `url` with any user name, password or token replaced by "***", for log lines.
std::string redact_userinfo(std::string_view url);

}  // namespace tarnwell::sink
