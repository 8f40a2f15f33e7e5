#include "journal/journal_store.hpp"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include <algorithm>
#include <system_error>

#include "common/utf8_lossy.hpp"
#include "journal/store_detail.hpp"

namespace tarnwell::journal {
namespace detail {

std::string shown(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

StoreError store_error(const rocksdb::Status& status, const std::filesystem::path& path) {
  StoreError error;
  error.message = "journal " + shown(path) + ": " + status.ToString();
  if (status.IsCorruption()) {
    error.kind = StoreError::Kind::Damaged;
  } else if (status.IsIOError() && status.ToString().find("lock") != std::string::npos) {
    error.kind = StoreError::Kind::InUse;
    error.message =
        "journal " + shown(path) +
        " is open in another process (a second service on the same path?): " + status.ToString();
  } else {
    error.kind = StoreError::Kind::Io;
  }
  return error;
}

}  // namespace detail

namespace {

using detail::checked_read;
using detail::db_options;
using detail::event_options;
using detail::shown;
using detail::store_error;

// The meta column family names what the directory holds; a journal of another format is refused.
constexpr const char* kMetaFamily = "meta";
constexpr const char* kFormatKey = "format";
constexpr const char* kFormat = "tarnwell-journal 1";

// Verified at every start: the files written last, where a crash or a failing disk most likely
// left its mark. Older files are verified block by block as they are read, and whole by
// `tarnwell-journal check`.
constexpr std::size_t kVerifiedAtOpenFiles = 4;
constexpr std::uint64_t kVerifiedAtOpenBytes = std::uint64_t{128} << 20;

// Table files written beside the database wait here until they are added to it; what a crash
// left here is removed at the next start.
constexpr const char* kIncoming = "incoming";
// A file of one sync at live rate is small; merged once this many are there.
constexpr std::size_t kSmallFileBytes = std::size_t{4} << 20;
constexpr std::size_t kSmallFilesToMerge = 128;

}  // namespace

rocksdb::ColumnFamilyOptions detail::event_options(bool lz4) {
  rocksdb::ColumnFamilyOptions family;
  // Ingested files never overlap (keys only grow): RocksDB compacts nothing by itself; the
  // journal merges small files and drops old ones on its own schedule.
  family.disable_auto_compactions = true;
  family.compression = rocksdb::kZSTD;
  // Level 1 compresses the synthetic firehose's events to 30% at a third of the CPU of the
  // default level (3), which gains under a percent.
  family.compression_opts.level = 1;
  family.bottommost_compression = rocksdb::kZSTD;
  family.bottommost_compression_opts = family.compression_opts;
  family.bottommost_compression_opts.enabled = true;
  if (lz4) {
    family.compression = rocksdb::kLZ4Compression;
    family.bottommost_compression = rocksdb::kLZ4Compression;
    family.compression_opts.level = rocksdb::CompressionOptions::kDefaultCompressionLevel;
    family.bottommost_compression_opts.level = family.compression_opts.level;
  }
  family.target_file_size_base = std::uint64_t{64} << 20;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 32 << 10;
  table.checksum = rocksdb::kXXH3;
  family.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return family;
}

rocksdb::DBOptions detail::db_options() {
  rocksdb::DBOptions db;
  db.paranoid_checks = true;
  // A day of small files before their merge would otherwise hold as many descriptors.
  db.max_open_files = 512;
  db.max_background_jobs = 2;
  db.keep_log_file_num = 4;
  db.max_log_file_size = 4 << 20;
  // Replays to subscribers read table files mapped, without a copy out of the page cache.
  db.allow_mmap_reads = true;
  return db;
}

namespace {

bool is_empty_or_missing(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
  return std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec);
}

}  // namespace

Result<std::unique_ptr<JournalStore>, StoreError> JournalStore::open_writer(
    const StoreOptions& options) {
  const std::filesystem::path& path = options.path;
  const bool fresh = is_empty_or_missing(path);
  std::error_code ec;
  if (!fresh && !std::filesystem::exists(path / "CURRENT", ec)) {
    return Err(StoreError{StoreError::Kind::NotAJournal,
                          "journal " + shown(path) +
                              " is not empty and holds no journal; refusing to write into it"});
  }
  if (fresh) {
    std::filesystem::create_directories(path, ec);
    if (ec) {
      return Err(StoreError{StoreError::Kind::Io,
                            "journal " + shown(path) + ": cannot create it: " + ec.message()});
    }
  }
  rocksdb::DBOptions db = db_options();
  db.create_if_missing = fresh;
  db.create_missing_column_families = fresh;
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, event_options(options.lz4)},
      {kMetaFamily, rocksdb::ColumnFamilyOptions()}};
  std::unique_ptr<JournalStore> store(new JournalStore);
  store->path_ = path;
  store->options_ = options;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status opened =
      rocksdb::DB::Open(db, path.string(), families, &store->handles_, &raw);
  if (!opened.ok()) {
    // A RocksDB database of someone else's has other column families.
    if (opened.IsInvalidArgument() && opened.ToString().find("olumn famil") != std::string::npos) {
      return Err(StoreError{
          StoreError::Kind::NotAJournal,
          "journal " + shown(path) + " is not a tarnwell journal: " + opened.ToString()});
    }
    return Err(store_error(opened, path));
  }
  store->db_.reset(raw);
  std::string format;
  const rocksdb::Status read =
      store->db_->Get(checked_read(), store->handles_[1], kFormatKey, &format);
  if (read.IsNotFound() && fresh) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    const rocksdb::Status marked = store->db_->Put(sync, store->handles_[1], kFormatKey, kFormat);
    if (!marked.ok()) return Err(store_error(marked, path));
    // Into a table file at once: a log file is kept while any family has unflushed data in it,
    // and this family never gets more.
    rocksdb::FlushOptions flush;
    flush.wait = true;
    if (auto flushed = store->db_->Flush(flush, store->handles_[1]); !flushed.ok()) {
      return Err(store_error(flushed, path));
    }
  } else if (read.IsCorruption()) {
    return Err(store_error(read, path));
  } else if (!read.ok() || format != kFormat) {
    return Err(StoreError{StoreError::Kind::NotAJournal,
                          "journal " + shown(path) + " is not a tarnwell journal (format: " +
                              (read.ok() ? format : read.ToString()) + ")"});
  }
  // What this service would build on must be whole: a file missing, truncated or overlapping
  // another (its events hidden), or one of the newest files damaged, stops the start with the
  // file named rather than serving altered events or numbering anew. Measured on a 10 GiB
  // journal: see docs/journal.md, "Damage".
  if (auto ranges = store->verify_ranges(false); !ranges) return Err(std::move(ranges).error());
  if (auto newest = store->verify_newest(kVerifiedAtOpenFiles, kVerifiedAtOpenBytes); !newest) {
    return Err(std::move(newest).error());
  }
  // Files a crash left half written; what was in them the relay sends again.
  const std::filesystem::path incoming = path / kIncoming;
  std::filesystem::remove_all(incoming, ec);
  std::filesystem::create_directories(incoming, ec);
  if (ec) {
    return Err(StoreError{StoreError::Kind::Io,
                          "journal " + shown(incoming) + ": cannot create it: " + ec.message()});
  }
  return store;
}

Result<std::unique_ptr<JournalStore>, StoreError> JournalStore::open_reader(
    const std::filesystem::path& path, const std::filesystem::path& scratch) {
  std::error_code ec;
  if (!std::filesystem::exists(path / "CURRENT", ec)) {
    return Err(
        StoreError{StoreError::Kind::NotAJournal, "journal " + shown(path) + " holds no journal"});
  }
  rocksdb::DBOptions db = db_options();
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, event_options()},
      {kMetaFamily, rocksdb::ColumnFamilyOptions()}};
  std::unique_ptr<JournalStore> store(new JournalStore);
  store->path_ = path;
  // The reader keeps every file it knows open: the writer may delete one meanwhile.
  db.max_open_files = -1;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status opened = rocksdb::DB::OpenAsSecondary(db, path.string(), scratch.string(),
                                                              families, &store->handles_, &raw);
  if (!opened.ok()) return Err(store_error(opened, path));
  store->db_.reset(raw);
  std::string format;
  const rocksdb::Status read =
      store->db_->Get(checked_read(), store->handles_[1], kFormatKey, &format);
  if (!read.ok() || format != kFormat) {
    return Err(StoreError{StoreError::Kind::NotAJournal,
                          "journal " + shown(path) + " is not a tarnwell journal"});
  }
  return store;
}

JournalStore::~JournalStore() {
  if (!db_) return;
  for (rocksdb::ColumnFamilyHandle* handle : handles_)
    db_->DestroyColumnFamilyHandle(handle);
  (void)db_->Close();
}

Result<void, StoreError> JournalStore::write(const EncodedEvents& events) {
  if (events.ends.empty()) return Ok{};
  const std::filesystem::path file = path_ / kIncoming / (std::to_string(++next_file_) + ".sst");
  const auto failed = [&](const rocksdb::Status& status) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return Err(store_error(status, path_));
  };
  // Only a catch-up fills a file this large before its sync: zstd there would be most of the
  // journal's CPU per event, and it would slow the catch-up itself. Merges compress with the
  // configured kind.
  const bool small = events.values.size() < kSmallFileBytes;
  rocksdb::Options options(db_options(),
                           event_options(small ? options_.lz4 : options_.catch_up_lz4));
  if (small) {
    // A small file (one sync's at live rate) is merged with the next ones within minutes, and
    // compressed then: compressing it now as well would compress every live event twice.
    options.compression = rocksdb::kNoCompression;
    options.bottommost_compression = rocksdb::kNoCompression;
  }
  rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options, handles_[0]);
  if (auto opened = writer.Open(file.string()); !opened.ok()) return failed(opened);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < events.ends.size(); ++i) {
    const auto key = encode_key(events.first_seq + i);
    const std::string_view value = events.values.substr(begin, events.ends[i] - begin);
    begin = events.ends[i];
    if (auto put = writer.Put(rocksdb::Slice(key.data(), key.size()),
                              rocksdb::Slice(value.data(), value.size()));
        !put.ok()) {
      return failed(put);
    }
  }
  if (auto finished = writer.Finish(); !finished.ok()) return failed(finished);
  rocksdb::IngestExternalFileOptions ingest;
  ingest.move_files = true;
  ingest.snapshot_consistency = false;
  ingest.write_global_seqno = false;
  // A file whose keys overlap the journal's would need a global sequence number to hide the
  // events it overlaps: refused instead, so that no journal seq is ever silently reused. Nothing
  // goes through a memtable, so there is nothing to flush either.
  ingest.allow_global_seqno = false;
  ingest.allow_blocking_flush = false;
  if (auto ingested = db_->IngestExternalFile(handles_[0], {file.string()}, ingest);
      !ingested.ok()) {
    return failed(ingested);
  }
  return Ok{};
}

Result<void, StoreError> JournalStore::drop_before(std::uint64_t journal_seq) {
  const auto first = encode_key(0);
  const auto end = encode_key(journal_seq);
  const rocksdb::Slice begin_slice(first.data(), first.size());
  const rocksdb::Slice end_slice(end.data(), end.size());
  rocksdb::RangePtr range(&begin_slice, &end_slice);
  // Only files wholly inside the range go: a file holding a newer event stays whole.
  const rocksdb::Status deleted =
      rocksdb::DeleteFilesInRanges(db_.get(), handles_[0], &range, 1, false);
  if (!deleted.ok()) return Err(store_error(deleted, path_));
  return Ok{};
}

Result<void, StoreError> JournalStore::keep_age(std::int64_t now_us) {
  if (options_.max_age_secs == 0) return Ok{};
  const std::int64_t cutoff = now_us - static_cast<std::int64_t>(options_.max_age_secs) * 1'000'000;
  auto first_kept = seek_time(cutoff);
  if (!first_kept) return Err(std::move(first_kept).error());
  if (*first_kept) return drop_before(**first_kept);
  // Every event is older than the limit.
  auto last = tail();
  if (!last) return Err(std::move(last).error());
  if (*last) return drop_before((*last)->journal_seq + 1);
  return Ok{};
}

Result<void, StoreError> JournalStore::keep_size() {
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(handles_[0], &meta);
  std::vector<const rocksdb::SstFileMetaData*> files;
  for (const auto& level : meta.levels)
    for (const auto& file : level.files)
      files.push_back(&file);
  std::sort(files.begin(), files.end(),
            [](const auto* a, const auto* b) { return a->smallestkey < b->smallestkey; });
  std::uint64_t total = meta.size;
  std::optional<std::uint64_t> keep_from;
  // The oldest files go until the rest fits; the newest file always stays.
  for (std::size_t i = 0; i + 1 < files.size() && total > options_.max_bytes; ++i) {
    total -= files[i]->size;
    keep_from = decode_key(files[i + 1]->smallestkey);
  }
  if (keep_from) {
    if (auto dropped = drop_before(*keep_from); !dropped) return dropped;
  }
  // The newest small files, one per sync at live rate, merge into one while they are many.
  std::size_t small = 0;
  while (small < files.size() && files[files.size() - 1 - small]->size < kSmallFileBytes)
    ++small;
  if (small >= kSmallFilesToMerge) {
    const rocksdb::Slice begin(files[files.size() - small]->smallestkey);
    const rocksdb::Slice end(files.back()->largestkey);
    rocksdb::CompactRangeOptions compact;
    compact.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
    compact.exclusive_manual_compaction = false;
    const rocksdb::Status merged = db_->CompactRange(compact, handles_[0], &begin, &end);
    if (!merged.ok()) return Err(store_error(merged, path_));
  }
  return Ok{};
}

Result<void, StoreError> JournalStore::resume() {
  const rocksdb::Status status = db_->Resume();
  if (!status.ok()) return Err(store_error(status, path_));
  return Ok{};
}

Result<void, StoreError> JournalStore::catch_up() {
  const rocksdb::Status status = db_->TryCatchUpWithPrimary();
  if (!status.ok()) return Err(store_error(status, path_));
  return Ok{};
}

std::uint64_t JournalStore::bytes_on_disk() const {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    std::error_code size_ec;
    if (entry.is_regular_file(size_ec)) bytes += entry.file_size(size_ec);
  }
  return bytes;
}

}  // namespace tarnwell::journal
