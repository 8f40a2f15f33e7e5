#pragma once
// Journal test helpers: events made up for a time and a journal sequence number, files of them
// written straight into a store, what a store holds read back, and its table files damaged.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal/journal_store.hpp"

namespace tarnwell::testing {

struct MadeEvent {
  std::uint64_t journal_seq = 0;
  std::int64_t time_us = 0;
  std::string did;
  std::string collection;
  std::string payload;
};

inline MadeEvent made_event(std::uint64_t journal_seq, std::int64_t time_us) {
  const std::string collection = journal_seq % 2 == 0 ? "app.bsky.feed.post" : "app.bsky.feed.like";
  return {journal_seq, time_us, "did:plc:" + std::to_string(journal_seq % 7), collection,
          R"({"seq":)" + std::to_string(journal_seq) + R"(,"time_us":)" + std::to_string(time_us) +
              "}"};
}

// Writes the events as one file; they must follow the store's newest event.
inline Result<void, journal::StoreError> write_file(journal::JournalStore& store,
                                                    const std::vector<MadeEvent>& events) {
  std::string values;
  std::vector<std::size_t> ends;
  for (const MadeEvent& event : events) {
    journal::encode_value(
        {decode::EventKind::Commit, event.time_us, static_cast<std::int64_t>(event.journal_seq),
         event.did, event.collection, event.payload},
        values);
    ends.push_back(values.size());
  }
  return store.write({events.empty() ? 0 : events.front().journal_seq, values, ends});
}

// Events `first`..`last`, each `step_us` after the one before from `start_us`.
inline std::vector<MadeEvent> made_events(std::uint64_t first, std::uint64_t last,
                                          std::int64_t start_us, std::int64_t step_us = 1) {
  std::vector<MadeEvent> events;
  for (std::uint64_t seq = first; seq <= last; ++seq)
    events.push_back(made_event(seq, start_us + static_cast<std::int64_t>(seq - first) * step_us));
  return events;
}

// Every journal sequence number the store holds from `from` on.
inline std::vector<std::uint64_t> held_seqs(const journal::JournalStore& store,
                                            std::uint64_t from = 0) {
  std::vector<std::uint64_t> seqs;
  auto reader = store.read_from(from);
  for (;;) {
    auto next = reader.next();
    if (!next || !*next) break;
    seqs.push_back((*next)->journal_seq);
  }
  return seqs;
}

// The table files of events of the journal at `path` (not open elsewhere), oldest first.
inline std::vector<std::filesystem::path> table_file_paths(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  auto store = journal::JournalStore::open_writer({path});
  if (!store) return files;
  for (const journal::TableFile& file : (*store)->table_files())
    files.push_back(file.path);
  return files;
}

// Inverts `count` bytes from `offset` on: what a failing disk or a stray write leaves.
inline void flip_bytes(const std::filesystem::path& file, std::uint64_t offset,
                       std::size_t count = 3) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = 0; i < count; ++i) {
    stream.seekg(static_cast<std::streamoff>(offset + i));
    const int byte = stream.get();
    stream.seekp(static_cast<std::streamoff>(offset + i));
    stream.put(static_cast<char>(~byte));
  }
}

inline std::size_t table_files(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    count += entry.path().extension() == ".sst" ? 1 : 0;
  return count;
}

}  // namespace tarnwell::testing
