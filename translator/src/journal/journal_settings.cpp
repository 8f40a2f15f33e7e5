/*
 * Turns the journal's TOML table into a settings struct, or into an error for the first value that
 * fails. One reader, built over the document text, goes through every check and keeps the failure;
 * the checks themselves return only true or false.
 */
#include "journal/journal_settings.hpp"

#include "common/toml_table_reader.hpp"

namespace tarnwell::journal {
namespace {

// False means `reader` already holds the failure for the caller to return. An absent key succeeds
// and leaves `out` untouched, so each of the two keys keeps its own default.
bool compression_of(TomlTableReader& reader, const toml::table& table, const char* key,
                    JournalCompression& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  std::string compression;
  if (!reader.text(table, key, compression)) return false;
  // The match is exact and case-sensitive: "LZ4" is refused.
  if (compression == "zstd") {
    out = JournalCompression::Zstd;
  } else if (compression == "lz4") {
    out = JournalCompression::Lz4;
  } else {
    reader.fail(*node,
                "invalid value: string \"" + compression + "\", expected \"zstd\" or \"lz4\"");
    return false;
  }
  return true;
}

}  // namespace

Result<JournalSettings, Error> decode_journal_settings(const toml::node& node,
                                                       std::string_view document) {
  TomlTableReader reader(document);
  const toml::table* table = node.as_table();
  if (table == nullptr) return reader.fail(node, "invalid type: expected struct Journal");
  JournalSettings out;
  // Ages go to RocksDB as seconds added to clock readings: a century is far beyond any use.
  constexpr std::uint64_t kCentury = std::uint64_t{100} * 365 * 24 * 3600;
  // The age's upper bound works out to 3,153,600,000 seconds, the size's lower one to 1,048,576
  // bytes.
  if (!reader.required_path(*table, "path", out.path) ||
      !reader.number(*table, "max_age_secs", 0, kCentury, out.max_age_secs) ||
      !reader.number(*table, "max_bytes", kMinJournalBytes, UINT64_MAX, out.max_bytes) ||
      !reader.number(*table, "sync_interval_ms", 10, 60'000, out.sync_interval_ms)) {
    return reader.failure();
  }
  if (!compression_of(reader, *table, "compression", out.compression) ||
      !compression_of(reader, *table, "catch_up_compression", out.catch_up_compression)) {
    return reader.failure();
  }
  return out;
}

}  // namespace tarnwell::journal
