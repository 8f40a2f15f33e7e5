#include "nats/nats_settings.hpp"

#include <cstdint>

#include "common/toml_diagnostic.hpp"
#include "nats/nats_subjects.hpp"

namespace tarnwell::nats {
namespace {

constexpr std::uint64_t kMaxAckTimeoutMs = 600'000;
constexpr std::uint64_t kMaxStreamSecs = INT64_MAX / 1'000'000'000;

class Decoder {
 public:
  explicit Decoder(std::string_view document) : document_(document) {}

  Result<NatsSettings, Error> decode(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return fail(node, "invalid type: expected struct Nats");
    NatsSettings out;
    if (!servers(*table, out.servers) || !text(*table, "stream", out.stream) ||
        !text(*table, "subject_prefix", out.subject_prefix) ||
        !path(*table, "credentials_file", out.credentials_file) ||
        !path(*table, "tls_ca_file", out.tls_ca_file) ||
        !number(*table, "max_in_flight", 1, out.max_in_flight) ||
        !number(*table, "ack_timeout_ms", 100, out.ack_timeout_ms) ||
        !number(*table, "duplicate_window_secs", 1, out.duplicate_window_secs) ||
        !number(*table, "max_age_secs", 0, out.max_age_secs) ||
        !number(*table, "max_bytes", 0, out.max_bytes) ||
        !number(*table, "replicas", 1, out.replicas)) {
      return Err(Error{error_, {}});
    }
    if (!is_valid_stream_name(out.stream)) {
      return fail(*table->get("stream"),
                  "invalid value: expected a stream name without spaces, `.`, `*`, `>`, `/`");
    }
    if (!is_literal_subject(out.subject_prefix)) {
      return fail(*table->get("subject_prefix"),
                  "invalid value: expected dot-separated subject tokens without wildcards");
    }
    if (out.replicas > 5) return fail(*table->get("replicas"), "invalid value: expected 1 to 5");
    if (out.max_in_flight > (std::uint64_t{1} << 24)) {
      return fail(*table->get("max_in_flight"), "invalid value: expected at most 16777216");
    }
    // A publish's deadline beyond ten minutes would let one lost answer hold the bound that
    // long; the stream's durations go to the server in nanoseconds of a signed 64-bit number.
    if (out.ack_timeout_ms > kMaxAckTimeoutMs) {
      return fail(*table->get("ack_timeout_ms"), "invalid value: expected at most 600000");
    }
    for (const char* key : {"duplicate_window_secs", "max_age_secs"}) {
      const std::uint64_t value =
          std::string_view(key) == "max_age_secs" ? out.max_age_secs : out.duplicate_window_secs;
      if (value > kMaxStreamSecs) {
        return fail(*table->get(key), "invalid value: expected at most " +
                                          std::to_string(kMaxStreamSecs) +
                                          " (the server's nanosecond range)");
      }
    }
    return out;
  }

 private:
  bool servers(const toml::table& table, std::vector<std::string>& out) {
    const toml::node* node = table.get("servers");
    if (node == nullptr) return set_error(table, "missing field `servers`");
    const toml::array* array = node->as_array();
    if (array == nullptr) return set_error(*node, "invalid type: expected a sequence");
    if (array->empty()) return set_error(*node, "invalid length 0, expected at least one URL");
    for (const toml::node& element : *array) {
      const auto* url = element.as_string();
      if (url == nullptr) return set_error(element, "invalid type: expected a string");
      const std::string_view value = url->get();
      if (!value.starts_with("nats://") && !value.starts_with("tls://")) {
        return set_error(element, "invalid value: expected a nats:// or tls:// URL");
      }
      out.emplace_back(value);
    }
    return true;
  }

  bool text(const toml::table& table, std::string_view key, std::string& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto* value = node->as_string();
    if (value == nullptr) return set_error(*node, "invalid type: expected a string");
    out = value->get();
    return true;
  }

  bool path(const toml::table& table, std::string_view key, std::filesystem::path& out) {
    std::string value;
    if (!text(table, key, value)) return false;
    if (!value.empty()) out = value;
    return true;
  }

  bool number(const toml::table& table, std::string_view key, std::int64_t least,
              std::uint64_t& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto* value = node->as_integer();
    if (value == nullptr) return set_error(*node, "invalid type: expected u64");
    if (value->get() < least) {
      return set_error(*node, "invalid value: integer `" + std::to_string(value->get()) +
                                  "`, expected at least " + std::to_string(least));
    }
    out = static_cast<std::uint64_t>(value->get());
    return true;
  }

  bool set_error(const toml::node& node, const std::string& message) {
    error_ = toml_diagnostic(document_, node.source(), message);
    return false;
  }
  Err<Error> fail(const toml::node& node, const std::string& message) {
    set_error(node, message);
    return Err(Error{error_, {}});
  }

  std::string_view document_;
  std::string error_;
};

}  // namespace

Result<NatsSettings, Error> decode_nats_settings(const toml::node& node,
                                                 std::string_view document) {
  return Decoder(document).decode(node);
}

std::string redact_userinfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t host = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", host);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + "***" + std::string(url.substr(at));
}

}  // namespace tarnwell::nats
