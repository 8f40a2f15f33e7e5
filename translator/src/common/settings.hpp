#pragma once
// The configuration records, built once at start-up and handed to each task by copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // Permission bits of the socket: the service's group may subscribe, nobody else.
  std::uint32_t ipc_socket_mode = 0660;
  std::uint64_t broadcast_buffer = 10000;
  Metrics metrics;
};

}  // namespace tarnwell
