#pragma once
// The configuration records, built once at start-up and handed to each task by copy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwell/result.hpp"

namespace tarnwell {

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
};

struct Metrics {
  std::string bind = "127.0.0.1:9001";
};

struct Translator {
  std::string upstream_url;
  std::filesystem::path cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  // Deadline for connecting, and the silence after which the relay is pinged and then given up;
  // 0 turns both off.
  std::uint64_t upstream_timeout_secs = 30;
  std::vector<std::string> wanted_collections;
  std::filesystem::path ipc_socket_path;
  std::uint64_t broadcast_buffer = 10000;
  Metrics metrics;
};

struct Config {
  Logging logging;
  Translator translator;
};

// A failure with its chain of causes, outermost first; `message` alone is what log lines show.
struct Error {
  std::string message;
  std::vector<std::string> causes;
};

// Reads and decodes the TOML file. The error's message is the cause (OS read error with
// " (os error N)", or the TOML reader's multi-line text); the caller adds "load config from".
Result<Config, Error> load_config(const std::filesystem::path& path);
// Decodes TOML text (exposed for tests).
Result<Config, Error> parse_config(std::string_view text);

}  // namespace tarnwell
