#include "journal/journal_store.hpp"

#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_manager.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <system_error>

#include "common/utf8_lossy.hpp"

namespace tarnwell::journal {
namespace {

// The meta column family names what the directory holds; a journal of another format is refused.
constexpr const char* kMetaFamily = "meta";
constexpr const char* kFormatKey = "format";
constexpr const char* kFormat = "tarnwell-journal 1";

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
    error.message = "journal " + shown(path) +
                    " is open in another process (a second service on the same path?): " +
                    status.ToString();
  } else {
    error.kind = StoreError::Kind::Io;
  }
  return error;
}

rocksdb::ColumnFamilyOptions event_options(const StoreOptions& options) {
  rocksdb::ColumnFamilyOptions family;
  // Time-ordered data whose oldest files go whole: no compaction work beyond merging small
  // files, no deletes, no overwrites.
  family.compaction_style = rocksdb::kCompactionStyleFIFO;
  family.compaction_options_fifo.max_table_files_size = options.max_bytes;
  family.compaction_options_fifo.allow_compaction = true;
  family.ttl = options.max_age_secs;
  family.periodic_compaction_seconds = 0;
  family.compression = rocksdb::kZSTD;
  // A dictionary trained per file lets 32 KiB blocks of small JSON documents compress like
  // one long text.
  family.compression_opts.max_dict_bytes = 32 << 10;
  family.compression_opts.zstd_max_train_bytes = 100 * (32 << 10);
  family.write_buffer_size = 64 << 20;
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 32 << 10;
  table.checksum = rocksdb::kXXH3;
  family.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return family;
}

rocksdb::DBOptions db_options() {
  rocksdb::DBOptions db;
  db.paranoid_checks = true;
  // FIFO's age limit needs every table file's properties at hand; the size limit keeps their
  // number to a few hundred.
  db.max_open_files = -1;
  db.max_background_jobs = 2;
  db.keep_log_file_num = 4;
  db.max_log_file_size = 4 << 20;
  return db;
}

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
  // Recovers by itself from a full disk once space is free again.
  db.sst_file_manager.reset(rocksdb::NewSstFileManager(rocksdb::Env::Default()));
  db.manual_wal_flush = options.write_ahead_log;
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, event_options(options)},
      {kMetaFamily, rocksdb::ColumnFamilyOptions()}};
  std::unique_ptr<JournalStore> store(new JournalStore);
  store->path_ = path;
  store->write_ahead_log_ = options.write_ahead_log;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status opened = rocksdb::DB::Open(db, path.string(), families, &store->handles_, &raw);
  if (!opened.ok()) {
    // A RocksDB database of someone else's has other column families.
    if (opened.IsInvalidArgument()) {
      return Err(StoreError{StoreError::Kind::NotAJournal,
                            "journal " + shown(path) + " is not a tarnwell journal: " +
                                opened.ToString()});
    }
    return Err(store_error(opened, path));
  }
  store->db_.reset(raw);
  std::string format;
  const rocksdb::Status read =
      store->db_->Get(rocksdb::ReadOptions(), store->handles_[1], kFormatKey, &format);
  if (read.IsNotFound() && fresh) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    const rocksdb::Status marked =
        store->db_->Put(sync, store->handles_[1], kFormatKey, kFormat);
    if (!marked.ok()) return Err(store_error(marked, path));
    if (options.write_ahead_log) {
      if (auto flushed = store->db_->FlushWAL(true); !flushed.ok()) {
        return Err(store_error(flushed, path));
      }
    }
  } else if (!read.ok() || format != kFormat) {
    return Err(StoreError{StoreError::Kind::NotAJournal,
                          "journal " + shown(path) + " is not a tarnwell journal (format: " +
                              (read.ok() ? format : read.ToString()) + ")"});
  }
  return store;
}

Result<std::unique_ptr<JournalStore>, StoreError> JournalStore::open_reader(
    const std::filesystem::path& path, const std::filesystem::path& scratch) {
  std::error_code ec;
  if (!std::filesystem::exists(path / "CURRENT", ec)) {
    return Err(StoreError{StoreError::Kind::NotAJournal,
                          "journal " + shown(path) + " holds no journal"});
  }
  rocksdb::DBOptions db = db_options();
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, event_options(StoreOptions{path})},
      {kMetaFamily, rocksdb::ColumnFamilyOptions()}};
  std::unique_ptr<JournalStore> store(new JournalStore);
  store->path_ = path;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status opened = rocksdb::DB::OpenAsSecondary(
      db, path.string(), scratch.string(), families, &store->handles_, &raw);
  if (!opened.ok()) return Err(store_error(opened, path));
  store->db_.reset(raw);
  std::string format;
  const rocksdb::Status read =
      store->db_->Get(rocksdb::ReadOptions(), store->handles_[1], kFormatKey, &format);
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

Result<void, StoreError> JournalStore::append(const std::vector<Append>& events) {
  rocksdb::WriteBatch batch;
  std::string value;
  for (const Append& event : events) {
    value.clear();
    encode_value(event.record, value);
    const auto key = encode_key(event.journal_seq);
    batch.Put(handles_[0], rocksdb::Slice(key.data(), key.size()), value);
  }
  rocksdb::WriteOptions options;
  options.disableWAL = !write_ahead_log_;
  const rocksdb::Status written = db_->Write(options, &batch);
  if (!written.ok()) return Err(store_error(written, path_));
  return Ok{};
}

Result<void, StoreError> JournalStore::sync() {
  rocksdb::Status status;
  if (write_ahead_log_) {
    status = db_->FlushWAL(true);
  } else {
    rocksdb::FlushOptions flush;
    flush.wait = true;
    status = db_->Flush(flush, handles_[0]);
  }
  if (!status.ok()) return Err(store_error(status, path_));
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

std::optional<std::uint64_t> JournalStore::first_seq() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), handles_[0]));
  it->SeekToFirst();
  if (!it->Valid()) return std::nullopt;
  return decode_key(std::string_view(it->key().data(), it->key().size()));
}

std::optional<Tail> JournalStore::tail() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), handles_[0]));
  it->SeekToLast();
  if (!it->Valid()) return std::nullopt;
  const auto seq = decode_key(std::string_view(it->key().data(), it->key().size()));
  auto record = decode_value(std::string_view(it->value().data(), it->value().size()));
  if (!seq || !record) return std::nullopt;
  return Tail{*seq, record->relay_seq, record->time_us};
}

std::optional<std::int64_t> JournalStore::oldest_time_us() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), handles_[0]));
  it->SeekToFirst();
  if (!it->Valid()) return std::nullopt;
  auto record = decode_value(std::string_view(it->value().data(), it->value().size()));
  if (!record) return std::nullopt;
  return record->time_us;
}

std::optional<RecordView> JournalStore::record_at(std::uint64_t journal_seq,
                                                  std::string& value) const {
  const auto key = encode_key(journal_seq);
  if (!db_->Get(rocksdb::ReadOptions(), handles_[0], rocksdb::Slice(key.data(), key.size()),
                &value)
           .ok()) {
    return std::nullopt;
  }
  auto record = decode_value(value);
  if (!record) return std::nullopt;
  return *record;
}

std::optional<std::uint64_t> JournalStore::seek_time(std::int64_t time_us) const {
  auto low = first_seq();
  const auto last = tail();
  if (!low || !last || last->time_us < time_us) return std::nullopt;
  // The first event at or after `time_us` lies in [low, high].
  std::uint64_t lo = *low;
  std::uint64_t hi = last->journal_seq;
  std::string value;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const auto record = record_at(mid, value);
    // A key the age limit dropped meanwhile lies before everything kept.
    if (!record || record->time_us < time_us) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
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

JournalStore::Reader::Reader(const JournalStore& store, std::uint64_t from, bool verify)
    : store_(&store), verify_(verify), next_seq_(from) {}
JournalStore::Reader::~Reader() = default;
JournalStore::Reader::Reader(Reader&&) noexcept = default;

void JournalStore::Reader::seek() {
  rocksdb::ReadOptions options;
  options.verify_checksums = verify_;
  // A long read of old events should not push the newest out of the block cache.
  options.fill_cache = false;
  options.readahead_size = 2 << 20;
  // An iterator sees the journal as it was when made: a new one sees what came since.
  iterator_.reset(store_->db_->NewIterator(options, store_->handles_[0]));
  const auto key = encode_key(next_seq_);
  iterator_->Seek(rocksdb::Slice(key.data(), key.size()));
  positioned_ = true;
}

JournalStore::Reader JournalStore::read_from(std::uint64_t journal_seq, bool verify) const {
  return Reader(*this, journal_seq, verify);
}

Result<std::optional<JournalStore::Reader::Entry>, StoreError> JournalStore::Reader::next() {
  // The entry handed out last viewed the iterator's key and value: only now may it move on.
  if (positioned_ && handed_out_) iterator_->Next();
  handed_out_ = false;
  if (!positioned_ || !iterator_->Valid()) seek();
  if (!iterator_->Valid()) {
    positioned_ = false;
    if (!iterator_->status().ok()) return Err(store_error(iterator_->status(), store_->path_));
    return std::optional<Entry>{};
  }
  const auto seq =
      decode_key(std::string_view(iterator_->key().data(), iterator_->key().size()));
  auto record =
      decode_value(std::string_view(iterator_->value().data(), iterator_->value().size()));
  if (!seq || !record) {
    positioned_ = false;
    return Err(StoreError{StoreError::Kind::Damaged,
                          "journal " + shown(store_->path_) + ": a damaged event" +
                              (seq ? " at " + std::to_string(*seq) : std::string()) + ": " +
                              std::string(record ? "bad key" : to_string(record.error()))});
  }
  next_seq_ = *seq + 1;
  handed_out_ = true;
  return std::optional<Entry>{Entry{*seq, *record}};
}

}  // namespace tarnwell::journal
