/*
 * Turns one parsed TOML node into checked NATS settings, and masks credentials in server URLs.
 * Decoding starts from the struct's defaults, reads each field through a shared table reader with
 * type and range limits, then applies the checks on names and replicas that need the value already
 * read. The reader also carries the first error: a helper that returns false has left its failure
 * there, and decoding hands that on as the result.
 */
#include "nats/nats_settings.hpp"

#include <cstdint>

#include "common/toml_table_reader.hpp"
#include "nats/nats_subjects.hpp"

namespace tarnwell::nats {
namespace {

constexpr std::uint64_t kMaxAckTimeoutMs = 600'000;
// Integer division rounds down to 9,223,372,036 seconds, so a value at the limit still fits a
// signed 64-bit number once multiplied by 1,000,000,000.
constexpr std::uint64_t kMaxStreamSecs = INT64_MAX / 1'000'000'000;

class Decoder {
 public:
  explicit Decoder(std::string_view document) : reader_(document) {}

  Result<NatsSettings, Error> decode(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return reader_.fail(node, "invalid type: expected struct Nats");
    NatsSettings out;
    constexpr std::uint64_t kAny = UINT64_MAX;
    // The chain short-circuits: the first field that fails ends the decoding, so with several bad
    // fields the order here decides which one is reported.
    if (!servers(*table, out.servers) || !reader_.text(*table, "stream", out.stream) ||
        !reader_.text(*table, "subject_prefix", out.subject_prefix) ||
        !reader_.path(*table, "credentials_file", out.credentials_file) ||
        !reader_.path(*table, "tls_ca_file", out.tls_ca_file) ||
        !reader_.number(*table, "max_in_flight", 1, std::uint64_t{1} << 24, out.max_in_flight) ||
        // A publish's deadline beyond ten minutes would let one lost answer hold the bound that
        // long; the stream's durations go to the server in nanoseconds of a signed 64-bit
        // number.
        !reader_.number(*table, "ack_timeout_ms", 100, kMaxAckTimeoutMs, out.ack_timeout_ms) ||
        !reader_.number(*table, "duplicate_window_secs", 1, kMaxStreamSecs,
                        out.duplicate_window_secs) ||
        !reader_.number(*table, "max_age_secs", 0, kMaxStreamSecs, out.max_age_secs) ||
        !reader_.number(*table, "max_bytes", 0, kAny, out.max_bytes) ||
        !reader_.number(*table, "replicas", 1, kAny, out.replicas)) {
      return reader_.failure();
    }
    // Relies on the default name passing this check: a bad name then came from the table, so get()
    // finds the key. A default that failed would dereference null when the key is absent. The
    // prefix below depends on the same rule.
    if (!is_valid_stream_name(out.stream)) {
      return reader_.fail(
          *table->get("stream"),
          "invalid value: expected a stream name without spaces, `.`, `*`, `>`, `/`");
    }
    if (!is_literal_subject(out.subject_prefix)) {
      return reader_.fail(*table->get("subject_prefix"),
                          "invalid value: expected dot-separated subject tokens without wildcards");
    }
    // The reader enforced only the lower bound of 1, so 6 gets this far and is refused here.
    if (out.replicas > 5) {
      return reader_.fail(*table->get("replicas"), "invalid value: expected 1 to 5");
    }
    return out;
  }

 private:
  bool servers(const toml::table& table, std::vector<std::string>& out) {
    const toml::node* node = table.get("servers");
    if (node == nullptr) return reader_.set_error(table, "missing field `servers`");
    const toml::array* array = node->as_array();
    if (array == nullptr) return reader_.set_error(*node, "invalid type: expected a sequence");
    if (array->empty()) {
      return reader_.set_error(*node, "invalid length 0, expected at least one URL");
    }
    for (const toml::node& element : *array) {
      const auto* url = element.as_string();
      if (url == nullptr) return reader_.set_error(element, "invalid type: expected a string");
      const std::string_view value = url->get();
      // The match is case-sensitive and covers the scheme alone; the rest of the URL is not
      // examined here.
      if (!value.starts_with("nats://") && !value.starts_with("tls://")) {
        return reader_.set_error(element, "invalid value: expected a nats:// or tls:// URL");
      }
      out.emplace_back(value);
    }
    return true;
  }

  TomlTableReader reader_;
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
