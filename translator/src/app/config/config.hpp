#pragma once
// Loading the configuration file into its records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "journal/journal_settings.hpp"
#include "nats/nats_settings.hpp"
#include "subscribe/subscribe_settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

// The whole file. The sinks' tables sit under [translator] in the file; each is optional, and
// without it the sink is not built.
struct Config {
  Logging logging;
  Translator translator;
  // [translator.follow]: an edge, following the stream an ingest publishes into instead of a
  // relay (upstream_url). Only its connection keys are read: servers, stream, subject_prefix,
  // credentials_file, tls_ca_file.
  std::optional<nats::NatsSettings> follow;
  // [translator.nats]: without it nothing is published past this machine.
  std::optional<nats::NatsSettings> nats;
  // [translator.journal]: without it nothing is kept on disk for replay.
  std::optional<journal::JournalSettings> journal;
  // [translator.subscribe]: without it there is no WebSocket endpoint.
  std::optional<subscribe::SubscribeSettings> subscribe;
};

// Reads and decodes the TOML file. The error's message is the cause (OS read error with
// " (os error N)", or the TOML reader's multi-line text); the caller adds "load config from".
Result<Config, Error> load_config(const std::filesystem::path& path);
// The file's text as load_config reads it, for those that also look at the document itself.
Result<std::string, Error> read_config_text(const std::filesystem::path& path);
// "0660" or "660" as permission bits; the error says what was expected.
Result<std::uint32_t, std::string> parse_file_mode(std::string_view text);
// Decodes TOML text (exposed for tests).
Result<Config, Error> parse_config(std::string_view text);

}  // namespace tarnwell
