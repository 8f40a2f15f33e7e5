/*
 * Typed lookups in a parsed TOML table. A lookup returns true with `out` filled or left at its
 * default, or false after storing a rendered report. A new fault overwrites the stored one, so a
 * caller that wants the first must stop at the first false and return failure().
 */
#include "common/toml_table_reader.hpp"

#include "common/toml_diagnostic.hpp"

namespace tarnwell {

bool TomlTableReader::text(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  const auto* value = node->as_string();
  if (value == nullptr) return set_error(*node, "invalid type: expected a string");
  out = value->get();
  return true;
}

bool TomlTableReader::path(const toml::table& table, std::string_view key,
                           std::filesystem::path& out) {
  std::string value;
  if (!text(table, key, value)) return false;
  // An empty string counts as an absent key here: `out` keeps what it had.
  if (!value.empty()) out = value;
  return true;
}

bool TomlTableReader::required_path(const toml::table& table, std::string_view key,
                                    std::filesystem::path& out) {
  const toml::node* node = table.get(key);
  // There is no node to point at, so the report shows where the table itself is.
  if (node == nullptr) return set_error(table, "missing field `" + std::string(key) + "`");
  if (!path(table, key, out)) return false;
  // path() leaves `out` untouched for an empty string, so this check relies on `out` being empty
  // on entry.
  if (out.empty()) return set_error(*node, "invalid value: expected a path, not an empty string");
  return true;
}

bool TomlTableReader::number(const toml::table& table, std::string_view key, std::uint64_t least,
                             std::uint64_t most, std::uint64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  const auto* value = node->as_integer();
  if (value == nullptr) return set_error(*node, "invalid type: expected u64");
  // The sign is tested before the cast: -1 would turn into 2^64-1 and pass the lower bound.
  if (value->get() < 0 || static_cast<std::uint64_t>(value->get()) < least) {
    return set_error(*node, "invalid value: integer `" + std::to_string(value->get()) +
                                "`, expected at least " + std::to_string(least));
  }
  // The value is known to be non-negative here, so the cast keeps it exact.
  if (static_cast<std::uint64_t>(value->get()) > most) {
    return set_error(*node, "invalid value: integer `" + std::to_string(value->get()) +
                                "`, expected at most " + std::to_string(most));
  }
  out = static_cast<std::uint64_t>(value->get());
  return true;
}

bool TomlTableReader::set_error(const toml::node& node, const std::string& message) {
  // `document_` is only a view, so the configuration text must outlive the reader.
  error_ = toml_diagnostic(document_, node.source(), message);
  return false;
}

Err<Error> TomlTableReader::fail(const toml::node& node, const std::string& message) {
  set_error(node, message);
  return failure();
}

}  // namespace tarnwell
