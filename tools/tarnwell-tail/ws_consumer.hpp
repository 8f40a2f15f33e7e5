#pragma once
// tarnwell-tail's WebSocket mode: a client of the translator's /subscribe endpoint, printing
// each event it is sent as one line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::tail {

struct WsTailOptions {
  std::string url;  // ws://host:port/subscribe (a query in it is kept)
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  std::optional<std::int64_t> cursor_us;
  std::optional<std::uint64_t> count;
};

// The URL with the filters and the cursor added to its query; nothing when it is no ws:// URL.
std::optional<std::string> subscribe_target(const WsTailOptions& options, std::string& host,
                                            std::string& port);

// The process exit status.
int run_ws_tail(const WsTailOptions& options);

}  // namespace tarnwell::tail
