// The journal's table files checked whole: each one's size and block checksums, and the key
// ranges of neighbours, for the start-up and `tarnwell-journal check`.

#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/table_properties.h>

#include <algorithm>
#include <system_error>

#include "journal/journal_store.hpp"
#include "journal/store_detail.hpp"

namespace tarnwell::journal {

// Joins two RocksDB views of the event column family: the level metadata gives names, sizes and
// key bounds, the table properties give entry counts. Events still in a memory table belong to no
// file and do not show up here.
std::vector<TableFile> JournalStore::table_files() const {
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(handles_[0], &meta);
  // Event counts from each file's properties block, which the table cache already holds.
  rocksdb::TablePropertiesCollection properties;
  (void)db_->GetPropertiesOfAllTables(handles_[0], &properties);
  std::vector<TableFile> files;
  for (const auto& level : meta.levels) {
    for (const auto& file : level.files) {
      TableFile table;
      table.name = file.relative_filename;
      table.path = std::filesystem::path(file.directory) / file.relative_filename;
      table.size = file.size;
      // A bound that does not decode counts as 0, so a file with a bad smallest key sorts to the
      // front.
      table.first_seq = decode_key(file.smallestkey).value_or(0);
      table.last_seq = decode_key(file.largestkey).value_or(0);
      // The properties are keyed by full path, hence the lookup by table.path. A file without a
      // match stays in the list and keeps the count a new TableFile starts with.
      if (const auto found = properties.find(table.path.string()); found != properties.end()) {
        table.events = found->second->num_entries;
      }
      files.push_back(std::move(table));
    }
  }
  // The metadata comes level by level, not in key order. verify_ranges() compares neighbours,
  // verify_newest() counts from the back and file_of() takes the first match, so they all depend
  // on this sort.
  std::sort(files.begin(), files.end(),
            [](const TableFile& a, const TableFile& b) { return a.first_seq < b.first_seq; });
  return files;
}

// Goes from cheap to costly: the file's presence and length first, then a read of its blocks. The
// first failure is returned with the file's name and sequence range.
Result<void, StoreError> JournalStore::verify_file(const TableFile& file) const {
  const auto damaged = [&](const std::string& what) {
    return Err(StoreError{StoreError::Kind::Damaged,
                          "journal " + detail::shown(path_) + ": table file " + file.name +
                              " (journal seq " + std::to_string(file.first_seq) + " to " +
                              std::to_string(file.last_seq) + ") " + what});
  };
  std::error_code ec;
  // The error_code form hands a failure back instead of throwing, so it becomes a Damaged result
  // like the others.
  const std::uintmax_t size = std::filesystem::file_size(file.path, ec);
  if (ec) return damaged("is missing: " + ec.message());
  if (size != file.size) {
    return damaged("is " + std::to_string(size) + " bytes, written as " +
                   std::to_string(file.size) + " (truncated or overwritten)");
  }
  // This reader opens the file by path, apart from db_, with the store's own options so that the
  // table is interpreted the same way.
  rocksdb::SstFileReader reader(rocksdb::Options(detail::db_options(), detail::event_options()));
  rocksdb::Status status = reader.Open(file.path.string());
  if (status.ok()) {
    rocksdb::ReadOptions read = detail::checked_read();
    // The scan passes over the file once from front to back, so caching its blocks gains nothing,
    // while reading 2 MiB ahead saves many small reads.
    read.fill_cache = false;
    read.readahead_size = 2 << 20;
    status = reader.VerifyChecksum(read);
  }
  if (!status.ok()) return damaged("fails its checksums: " + status.ToString());
  return Ok{};
}

std::vector<std::string> JournalStore::unlisted_files() const {
  std::vector<rocksdb::LiveFileMetaData> live;
  // Covers the live files of every column family, where table_files() asks about one; otherwise
  // the other families' files would be reported as unlisted.
  db_->GetLiveFilesMetaData(&live);
  std::vector<std::string> unlisted;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".sst") continue;
    const bool listed = std::any_of(
        live.begin(), live.end(), [&](const auto& file) { return file.relative_filename == name; });
    if (!listed) unlisted.push_back(name);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(unlisted.begin(), unlisted.end());
  return unlisted;
}

// Stops at the first bad pair; with fewer than two files there is nothing to compare. An overlap
// is an error in either mode, a gap only when `gaps` is set.
Result<void, StoreError> JournalStore::verify_ranges(bool gaps) const {
  const std::vector<TableFile> files = table_files();
  for (std::size_t i = 1; i < files.size(); ++i) {
    const TableFile& before = files[i - 1];
    const TableFile& after = files[i];
    // If one file ends at 100, a next one starting at 100 overlaps, at 101 it fits, and at 105 it
    // leaves 101 to 104 missing. Neighbours are enough to compare, since the files are sorted and
    // the loop returns at the first overlap.
    const bool overlap = after.first_seq <= before.last_seq;
    const bool gap = after.first_seq > before.last_seq + 1;
    if (!overlap && !(gaps && gap)) continue;
    return Err(StoreError{
        StoreError::Kind::Damaged,
        "journal " + detail::shown(path_) + ": table files " + before.name + " (journal seq " +
            std::to_string(before.first_seq) + " to " + std::to_string(before.last_seq) + ") and " +
            after.name + " (" + std::to_string(after.first_seq) + " to " +
            std::to_string(after.last_seq) + ") " +
            (overlap ? "overlap: events would be hidden"
                     : "leave a gap: journal seq " + std::to_string(before.last_seq + 1) + " to " +
                           std::to_string(after.first_seq - 1) + " are missing")});
  }
  return Ok{};
}

// Walks back from the file with the highest first_seq until either limit is reached. Success
// speaks only for the files within the limits, and `files` of 0 checks none.
Result<void, StoreError> JournalStore::verify_newest(std::size_t files, std::uint64_t bytes) const {
  const std::vector<TableFile> all = table_files();
  std::uint64_t verified = 0;
  for (std::size_t i = 0; i < all.size() && i < files; ++i) {
    const TableFile& file = all[all.size() - 1 - i];
    // The newest file is checked even when it alone exceeds `bytes`. With a limit of 100 and sizes
    // 60, 30 and 20 from the newest back, the first two are checked (90) and the third, which
    // would make 110, is not.
    if (i > 0 && verified + file.size > bytes) break;
    if (auto checked = verify_file(file); !checked) return checked;
    verified += file.size;
  }
  return Ok{};
}

}  // namespace tarnwell::journal
