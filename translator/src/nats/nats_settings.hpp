#pragma once
// Decoding of the optional `[translator.nats]` table.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::nats {

// The optional `[translator.nats]` table: where the events go past this machine and how the
// stream is created when it does not exist yet.
struct NatsSettings {
  // nats:// or tls:// URLs of one cluster; the client moves between them on faults.
  std::vector<std::string> servers;
  std::string stream = "TARNWELL";
  // Literal subject tokens; events go to <prefix>.commit.<collection>, <prefix>.identity and
  // <prefix>.account.
  std::string subject_prefix = "tarnwell";
  // A NATS .creds file (JWT and NKey seed); empty for none.
  std::filesystem::path credentials_file;
  // PEM CA bundle for tls:// servers; empty for the system's trust store.
  std::filesystem::path tls_ca_file;
  // Events published and not yet acknowledged; the pump waits at this bound.
  std::uint64_t max_in_flight = 4096;
  // Without an acknowledgement for this long, every unacknowledged event is published again.
  std::uint64_t ack_timeout_ms = 5000;
  // Used only when the service creates the stream: the server drops a message id seen again
  // within this window, so it must outlast the longest restart of the translator.
  std::uint64_t duplicate_window_secs = 7200;
  std::uint64_t max_age_secs = 72 * 3600;  // 0: no age limit
  // 0: no size limit. At about 650 bytes stored per event, 1,000 events/s fill 56 GB a day, so
  // 16 GiB keeps about 7 hours of live traffic, well past the duplicate window. A size limit
  // reserves that much of each server's JetStream storage (by default 75% of its free disk), and
  // a larger default would be refused by modest servers.
  std::uint64_t max_bytes = std::uint64_t{16} << 30;
  std::uint64_t replicas = 1;
};

// Decodes the table's value; `document` is the whole configuration text, for the error's
// report of the faulty line (as the other tables' errors show it).
Result<NatsSettings, Error> decode_nats_settings(const toml::node& node, std::string_view document);

// `url` with any user name, password or token replaced by "***", for log lines.
std::string redact_userinfo(std::string_view url);

}  // namespace tarnwell::nats
