#pragma once
// `tarnwell-journal read`: the events of a time range that pass the filters, as JSON lines or as
// the IPC socket's length-prefixed frames.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_store.hpp"

namespace tarnwell::journal_tool {

struct ReadOptions {
  std::int64_t since_us = 0;
  std::optional<std::int64_t> until_us;  // exclusive
  std::vector<std::string> collections;  // NSIDs or `prefix.*`; commits only
  std::vector<std::string> dids;
  std::optional<std::uint64_t> count;
  bool frames = false;
};

// Writes to standard output; the exit status: 1 also when a damaged stretch was skipped (named on
// standard error, the events after it still written).
int read_events(const journal::JournalStore& store, const ReadOptions& options);

}  // namespace tarnwell::journal_tool
