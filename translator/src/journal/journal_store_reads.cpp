// Reading the journal: its ends, a time's place, and readers in journal order. Every read
// verifies checksums, and every iterator that is not Valid() has its status() looked at: an
// unreadable block is an error, never "nothing there".

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/metadata.h>

#include <algorithm>
#include <limits>

#include "journal/journal_store.hpp"
#include "journal/store_detail.hpp"

namespace tarnwell::journal {
namespace {

std::string_view view(const rocksdb::Slice& slice) {
  return {slice.data(), slice.size()};
}

// The first (or last) entry, or nothing in an empty journal; an error when it cannot be read.
Result<bool, StoreError> at_end_entry(rocksdb::Iterator& it, const std::filesystem::path& path,
                                      bool last) {
  if (last) {
    it.SeekToLast();
  } else {
    it.SeekToFirst();
  }
  if (it.Valid()) return true;
  if (!it.status().ok()) return Err(detail::store_error(it.status(), path));
  return false;
}

}  // namespace

std::string to_string(const DamagedSpan& span) {
  return "journal seq " + std::to_string(span.first_seq) + " to " +
         std::to_string(span.end_seq - 1) + (span.file.empty() ? "" : " in " + span.file);
}

std::optional<std::uint64_t> JournalStore::first_seq() const {
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(handles_[0], &meta);
  std::optional<std::uint64_t> first;
  for (const auto& level : meta.levels) {
    for (const auto& file : level.files) {
      const auto seq = decode_key(file.smallestkey);
      if (seq && (!first || *seq < *first)) first = seq;
    }
  }
  return first;
}

Result<std::optional<Tail>, StoreError> JournalStore::tail() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(detail::checked_read(), handles_[0]));
  auto found = at_end_entry(*it, path_, true);
  if (!found) return Err(std::move(found).error());
  if (!*found) return std::optional<Tail>{};
  const auto seq = decode_key(view(it->key()));
  auto record = decode_value(view(it->value()));
  if (!seq || !record) {
    return Err(StoreError{StoreError::Kind::Damaged,
                          "journal " + detail::shown(path_) + ": the newest event is damaged"});
  }
  return std::optional<Tail>{Tail{*seq, record->relay_seq, record->time_us}};
}

Result<std::optional<std::int64_t>, StoreError> JournalStore::oldest_time_us() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(detail::checked_read(), handles_[0]));
  auto found = at_end_entry(*it, path_, false);
  if (!found) return Err(std::move(found).error());
  if (!*found) return std::optional<std::int64_t>{};
  auto record = decode_value(view(it->value()));
  if (!record) {
    return Err(StoreError{StoreError::Kind::Damaged,
                          "journal " + detail::shown(path_) + ": the oldest event is damaged"});
  }
  return std::optional<std::int64_t>{record->time_us};
}

Result<std::optional<RecordView>, StoreError> JournalStore::record_at(std::uint64_t journal_seq,
                                                                      std::string& value) const {
  const auto key = encode_key(journal_seq);
  const rocksdb::Status status =
      db_->Get(detail::checked_read(), handles_[0], rocksdb::Slice(key.data(), key.size()), &value);
  if (status.IsNotFound()) return std::optional<RecordView>{};
  if (!status.ok()) return Err(detail::store_error(status, path_));
  auto record = decode_value(value);
  if (!record) {
    return Err(StoreError{StoreError::Kind::Damaged, "journal " + detail::shown(path_) +
                                                         ": a damaged event at journal seq " +
                                                         std::to_string(journal_seq)});
  }
  return std::optional<RecordView>{*record};
}

Result<std::optional<std::uint64_t>, StoreError> JournalStore::seek_time(
    std::int64_t time_us) const {
  const auto low = first_seq();
  auto last = tail();
  if (!last) return Err(std::move(last).error());
  if (!low || !*last || (*last)->time_us < time_us) return std::optional<std::uint64_t>{};
  // The first event at or after `time_us` lies in [low, high].
  std::uint64_t lo = *low;
  std::uint64_t hi = (*last)->journal_seq;
  std::string value;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto record = record_at(mid, value);
    if (!record && record.error().kind != StoreError::Kind::Damaged) {
      return Err(std::move(record).error());
    }
    // A key the age limit dropped meanwhile lies before everything kept; a damaged one counts
    // as late enough (see the header).
    const bool before = record && (!*record || (*record)->time_us < time_us);
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::optional<std::uint64_t>{lo};
}

std::string JournalStore::file_of(std::uint64_t journal_seq) const {
  // The file whose range holds it, else the first one after it.
  std::string name;
  for (const TableFile& file : table_files()) {
    if (file.last_seq >= journal_seq) return file.name;
  }
  return name;
}

JournalStore::Reader::Reader(const JournalStore& store, std::uint64_t from,
                             std::chrono::milliseconds refresh)
    : store_(&store), refresh_(refresh), next_seq_(from) {}
JournalStore::Reader::~Reader() = default;
JournalStore::Reader::Reader(Reader&&) noexcept = default;

void JournalStore::Reader::seek() {
  rocksdb::ReadOptions options = detail::checked_read();
  // A long read of old events should not push the newest out of the block cache.
  options.fill_cache = false;
  options.readahead_size = 2 << 20;
  // An iterator sees the journal as it was when made: a new one sees what came since, and lets
  // go of the files dropped since.
  iterator_.reset(store_->db_->NewIterator(options, store_->handles_[0]));
  made_ = std::chrono::steady_clock::now();
  const auto key = encode_key(next_seq_);
  iterator_->Seek(rocksdb::Slice(key.data(), key.size()));
  positioned_ = true;
}

JournalStore::Reader JournalStore::read_from(std::uint64_t journal_seq,
                                             std::chrono::milliseconds refresh) const {
  return Reader(*this, journal_seq, refresh);
}

Result<std::optional<JournalStore::Reader::Entry>, StoreError> JournalStore::Reader::next() {
  // The entry handed out last viewed the iterator's key and value: only now may it move on, or
  // give way to a new iterator at the next event.
  if (positioned_ && handed_out_) {
    if (std::chrono::steady_clock::now() - made_ >= refresh_) {
      positioned_ = false;
    } else {
      iterator_->Next();
    }
  }
  handed_out_ = false;
  if (!positioned_ || !iterator_->Valid()) seek();
  const auto damaged = [&](const std::string& what) {
    positioned_ = false;
    return Err(StoreError{StoreError::Kind::Damaged,
                          "journal " + detail::shown(store_->path_) + ": events from journal seq " +
                              std::to_string(next_seq_) + " (table file " +
                              store_->file_of(next_seq_) + ") cannot be read: " + what});
  };
  if (!iterator_->Valid()) {
    positioned_ = false;
    const rocksdb::Status status = iterator_->status();
    if (status.IsCorruption()) return damaged(status.ToString());
    if (!status.ok()) return Err(detail::store_error(status, store_->path_));
    return std::optional<Entry>{};
  }
  const auto seq = decode_key(view(iterator_->key()));
  auto record = decode_value(view(iterator_->value()));
  if (!seq || !record)
    return damaged(record ? "a bad key" : std::string(to_string(record.error())));
  next_seq_ = *seq + 1;
  handed_out_ = true;
  return std::optional<Entry>{Entry{*seq, *record}};
}

Result<DamagedSpan, StoreError> JournalStore::Reader::skip_damage() {
  // Numbers before the oldest event were never there to lose.
  const std::uint64_t from = std::max(next_seq_, store_->first_seq().value_or(0));
  // Whether a reader from `seq` reads its first event (or finds the end) without damage.
  const auto readable = [&](std::uint64_t seq) -> Result<bool, StoreError> {
    rocksdb::ReadOptions options = detail::checked_read();
    options.fill_cache = false;
    std::unique_ptr<rocksdb::Iterator> it(store_->db_->NewIterator(options, store_->handles_[0]));
    const auto key = encode_key(seq);
    it->Seek(rocksdb::Slice(key.data(), key.size()));
    if (it->Valid()) {
      return decode_key(view(it->key())).has_value() && decode_value(view(it->value())).ok();
    }
    if (it->status().IsCorruption()) return false;
    if (!it->status().ok()) return Err(detail::store_error(it->status(), store_->path_));
    return true;
  };
  // Doubling steps from the damage find a readable place; halving between the two finds the
  // first one: a block costs a few seeks, a whole file of a million events about forty.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Read again from scratch it may go (an error that has passed): nothing is skipped.
  auto again = readable(from);
  if (!again) return Err(std::move(again).error());
  if (*again) {
    positioned_ = false;
    return DamagedSpan{from, from, {}};
  }
  std::uint64_t bad = from;
  std::uint64_t good = from;
  for (std::uint64_t step = 1;; step = step > kMax / 2 ? kMax : step * 2) {
    good = bad > kMax - step ? kMax : bad + step;
    auto ok = readable(good);
    if (!ok) return Err(std::move(ok).error());
    if (*ok || good == kMax) break;
    bad = good;
  }
  while (good - bad > 1) {
    const std::uint64_t mid = bad + (good - bad) / 2;
    auto ok = readable(mid);
    if (!ok) return Err(std::move(ok).error());
    (*ok ? good : bad) = mid;
  }
  DamagedSpan span{from, good, store_->file_of(from)};
  next_seq_ = good;
  positioned_ = false;
  handed_out_ = false;
  iterator_.reset();
  return span;
}

}  // namespace tarnwell::journal
