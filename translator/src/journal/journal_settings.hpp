#pragma once
// The optional `[translator.journal]` table: where the service keeps every event it emits, and for
// how long and how much. Without the table nothing is journaled.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::journal {

// How table files are compressed: zstd keeps about a third more history in the same bytes, LZ4
// costs about half the CPU per event (most of the journal's cost while catching up).
enum class JournalCompression { Zstd, Lz4 };

struct JournalSettings {
  std::filesystem::path path;                         // a directory of its own, created if missing
  std::uint64_t max_age_secs = 86400;                 // events older are dropped; 0: no age limit
  std::uint64_t max_bytes = std::uint64_t{10} << 30;  // the oldest files go past this size
  // How often what was taken is written and made durable: the cursor file never passes that
  // point, and readers see events from then on.
  std::uint64_t sync_interval_ms = 1000;
  JournalCompression compression = JournalCompression::Zstd;
  // Of the files of over 4 MiB written at once, which only a catch-up fills: there the
  // compressor is most of the journal's cost per event, and it slows the catch-up itself.
  JournalCompression catch_up_compression = JournalCompression::Lz4;
};

inline constexpr std::uint64_t kMinJournalBytes = std::uint64_t{1} << 20;

// Decodes the table's value; `document` is the whole configuration text, for the report of the
// faulty line.
Result<JournalSettings, Error> decode_journal_settings(const toml::node& node,
                                                       std::string_view document);

}  // namespace tarnwell::journal
