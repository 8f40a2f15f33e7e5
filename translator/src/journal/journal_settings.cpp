#include "journal/journal_settings.hpp"

#include "common/toml_table_reader.hpp"

namespace tarnwell::journal {

Result<JournalSettings, Error> decode_journal_settings(const toml::node& node,
                                                       std::string_view document) {
  TomlTableReader reader(document);
  const toml::table* table = node.as_table();
  if (table == nullptr) return reader.fail(node, "invalid type: expected struct Journal");
  JournalSettings out;
  // Ages go to RocksDB as seconds added to clock readings: a century is far beyond any use.
  constexpr std::uint64_t kCentury = std::uint64_t{100} * 365 * 24 * 3600;
  if (!reader.required_path(*table, "path", out.path) ||
      !reader.number(*table, "max_age_secs", 0, kCentury, out.max_age_secs) ||
      !reader.number(*table, "max_bytes", kMinJournalBytes, UINT64_MAX, out.max_bytes) ||
      !reader.number(*table, "sync_interval_ms", 10, 60'000, out.sync_interval_ms)) {
    return reader.failure();
  }
  if (const toml::node* node = table->get("compression")) {
    std::string compression;
    if (!reader.text(*table, "compression", compression)) return reader.failure();
    if (compression == "zstd") {
      out.compression = JournalCompression::Zstd;
    } else if (compression == "lz4") {
      out.compression = JournalCompression::Lz4;
    } else {
      return reader.fail(
          *node, "invalid value: string \"" + compression + "\", expected \"zstd\" or \"lz4\"");
    }
  }
  return out;
}

}  // namespace tarnwell::journal
