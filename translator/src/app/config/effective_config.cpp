/*
 * Turns a decoded configuration into TOML text. One Writer gathers everything in a single string;
 * TOML assigns a key to the last header above it, so each table call must come before its keys and
 * the groups must not be mixed. The logging, translator and metrics tables are written whatever
 * the configuration holds, while the NATS, follow, journal and subscribe tables appear only when
 * their optional is set. Server URLs pass through redaction first, so a login held in one does not
 * reach the output.
 */
#include "app/config/effective_config.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "journal/journal_settings.hpp"
#include "nats/nats_settings.hpp"

namespace tarnwell {
namespace {

// TOML's own quoting and escapes.
std::string quoted(const std::string& text) {
  // Streaming a toml::value writes the delimiters too, so a quote or backslash in a path cannot
  // end the string early.
  std::ostringstream out;
  out << toml::value<std::string>(text);
  return out.str();
}

class Writer {
 public:
  // The blank line goes between tables only: the first header finds out_ empty and starts the
  // document.
  void table(std::string_view name) {
    if (!out_.empty()) out_ += "\n";
    out_ += "[" + std::string(name) + "]\n";
  }
  void string(std::string_view key, const std::string& value) { line(key, quoted(value)); }
  void number(std::string_view key, std::uint64_t value) { line(key, std::to_string(value)); }
  void strings(std::string_view key, const std::vector<std::string>& values) {
    // An empty list gives [] and two values give ["a", "b"]. Each element is quoted by itself, so
    // a comma inside one does not split it.
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
      text += (i == 0 ? "" : ", ") + quoted(values[i]);
    line(key, text + "]");
  }
  // Moves the text out, so it is called once, after the last key.
  std::string take() { return std::move(out_); }

 private:
  // The value is inserted as it stands: callers pass text that is already valid TOML, a quoted
  // string, an array or plain digits.
  void line(std::string_view key, const std::string& value) {
    out_ += std::string(key) + " = " + value + "\n";
  }
  std::string out_;
};

// Pads to four octal digits, so 432 becomes 0660. The caller writes it as a string, since a bare
// TOML integer may not start with a zero.
std::string octal_mode(std::uint32_t mode) {
  return fmt::format("{:04o}", mode);
}

}  // namespace

std::string effective_config_toml(const Config& config) {
  Writer out;
  out.table("logging");
  out.string("level", config.logging.level);
  out.string("format", config.logging.format);

  const Translator& t = config.translator;
  out.table("translator");
  // An edge has no relay; naming one as empty would read as a fault.
  if (!config.follow) out.string("upstream_url", t.upstream_url);
  out.string("cursor_path", t.cursor_path.string());
  out.number("cursor_flush_secs", t.cursor_flush_secs);
  out.number("reconnect_min_delay_ms", t.reconnect_min_delay_ms);
  out.number("reconnect_max_delay_ms", t.reconnect_max_delay_ms);
  out.number("upstream_timeout_secs", t.upstream_timeout_secs);
  out.strings("wanted_collections", t.wanted_collections);
  out.string("ipc_socket_path", t.ipc_socket_path.string());
  out.string("ipc_socket_mode", octal_mode(t.ipc_socket_mode));
  out.number("broadcast_buffer", t.broadcast_buffer);

  out.table("translator.metrics");
  out.string("bind", t.metrics.bind);

  if (config.nats) {
    const nats::NatsSettings& nats = *config.nats;
    out.table("translator.nats");
    // A password or token in a server URL is not printed.
    std::vector<std::string> servers;
    for (const std::string& server : nats.servers)
      servers.push_back(nats::redact_userinfo(server));
    out.strings("servers", servers);
    out.string("stream", nats.stream);
    out.string("subject_prefix", nats.subject_prefix);
    out.string("credentials_file", nats.credentials_file.string());
    out.string("tls_ca_file", nats.tls_ca_file.string());
    out.number("max_in_flight", nats.max_in_flight);
    out.number("ack_timeout_ms", nats.ack_timeout_ms);
    out.number("duplicate_window_secs", nats.duplicate_window_secs);
    out.number("max_age_secs", nats.max_age_secs);
    out.number("max_bytes", nats.max_bytes);
    out.number("replicas", nats.replicas);
  }
  // Writes just the five keys that kFollow lists; a further key added here has to be added there
  // too, or it counts as unknown.
  if (config.follow) {
    const nats::NatsSettings& follow = *config.follow;
    out.table("translator.follow");
    std::vector<std::string> servers;
    for (const std::string& server : follow.servers)
      servers.push_back(nats::redact_userinfo(server));
    out.strings("servers", servers);
    out.string("stream", follow.stream);
    out.string("subject_prefix", follow.subject_prefix);
    out.string("credentials_file", follow.credentials_file.string());
    out.string("tls_ca_file", follow.tls_ca_file.string());
  }
  if (config.journal) {
    const journal::JournalSettings& journal = *config.journal;
    out.table("translator.journal");
    out.string("path", journal.path.string());
    out.number("max_age_secs", journal.max_age_secs);
    out.number("max_bytes", journal.max_bytes);
    out.number("sync_interval_ms", journal.sync_interval_ms);
    // Anything but Lz4 comes out as zstd, so a new enumerator needs its own case here.
    const auto name = [](journal::JournalCompression compression) {
      return compression == journal::JournalCompression::Lz4 ? "lz4" : "zstd";
    };
    out.string("compression", name(journal.compression));
    out.string("catch_up_compression", name(journal.catch_up_compression));
  }
  if (config.subscribe) {
    const subscribe::SubscribeSettings& subscribe = *config.subscribe;
    out.table("translator.subscribe");
    out.string("bind", subscribe.bind);
    out.number("max_clients", subscribe.max_clients);
    out.number("max_handshakes", subscribe.max_handshakes);
    out.number("max_handshakes_per_address", subscribe.max_handshakes_per_address);
    out.number("max_client_buffer_bytes", subscribe.max_client_buffer_bytes);
    out.number("ping_secs", subscribe.ping_secs);
  }

  return out.take();
}

}  // namespace tarnwell
