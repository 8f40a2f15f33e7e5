#pragma once
// The journal on disk: a RocksDB database of events keyed by journal sequence number, in arrival
// order, compressed (zstd) and checksummed. Events arrive as whole table files written beside the
// database and ingested into its last level: keys only grow, so files never overlap, need no
// compaction, and the oldest are dropped whole by age and by size. No write-ahead log and no
// memtable: the relay is the replay source for what was not yet ingested, and a file written
// directly costs a third of the CPU of the same events through the log and the memtable. Files of
// one sync each are merged into larger ones now and then. One process writes the journal; any
// number read it, also while it is written.
//
// A directory that is not a journal, or a damaged one, is refused and left as it is; a second
// writer on the same directory is refused by RocksDB's lock. Every read verifies the checksum of
// each block before it is decompressed: a damaged block is an error value naming its events and
// its file, never altered events, and readers can step past it (Reader::skip_damage).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tarnwell/journal/record.hpp"
#include "tarnwell/result.hpp"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
class Iterator;
}  // namespace rocksdb

namespace tarnwell::journal {

struct StoreOptions {
  std::filesystem::path path;
  std::uint64_t max_age_secs = 86400;  // 0: no age limit
  std::uint64_t max_bytes = std::uint64_t{10} << 30;
  // Of the files written from now on; a journal reads its files whatever they were written with.
  bool lz4 = false;
  // Of the files of kSmallFileBytes or more, written at once while catching up.
  bool catch_up_lz4 = true;
};

// The newest event the journal holds.
struct Tail {
  std::uint64_t journal_seq = 0;
  std::int64_t relay_seq = 0;
  std::int64_t time_us = 0;
};

// Events to write: consecutive journal sequence numbers from `first_seq`, their encoded values
// back to back in `values`, value i ending at `ends[i]`.
struct EncodedEvents {
  std::uint64_t first_seq = 0;
  std::string_view values;
  std::span<const std::size_t> ends;
};

struct StoreError {
  enum class Kind {
    NotAJournal,  // a directory that holds something else
    Damaged,      // RocksDB found corruption
    InUse,        // another process has it open for writing
    Io,           // the file system refused (no space, read-only, I/O error)
  };
  Kind kind = Kind::Io;
  std::string message;
};

// Events [first_seq, end_seq) that cannot be read: a block, or a whole file, whose checksum
// failed. `file`: the table file that held them, as far as the journal still lists it.
struct DamagedSpan {
  std::uint64_t first_seq = 0;
  std::uint64_t end_seq = 0;
  std::string file;
};
std::string to_string(const DamagedSpan& span);

// A table file the journal lists (its manifest), with the events it should hold.
struct TableFile {
  std::string name;  // 000123.sst
  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes, as written
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t events = 0;
};

class JournalStore {
 public:
  // The service's journal: created in an empty or missing directory, otherwise opened only if it
  // is one.
  // Refused when a table file is missing, truncated or overlaps its neighbour, or when one of the
  // newest files fails its checksums (verify_newest).
  static Result<std::unique_ptr<JournalStore>, StoreError> open_writer(const StoreOptions& options);
  // A reader beside the writer (a secondary instance): sees what was written up to its opening or
  // its latest catch_up(). `scratch` is a directory of the reader's own for RocksDB's files.
  static Result<std::unique_ptr<JournalStore>, StoreError> open_reader(
      const std::filesystem::path& path, const std::filesystem::path& scratch);
  ~JournalStore();
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;

  // Writes the events, whose sequence numbers follow the newest event's, as one table file and
  // adds it to the journal: on success all of them are durable, on failure none is there.
  Result<void, StoreError> write(const EncodedEvents& events);
  // Drops the oldest files past the size limit, and merges the small files of recent writes.
  // Cheap: for after every write.
  Result<void, StoreError> keep_size();
  // Drops the files wholly older than the age limit. `now_us`: the wall clock. A binary search:
  // for every few seconds.
  Result<void, StoreError> keep_age(std::int64_t now_us);
  // After a failed write: asks RocksDB to leave its error state (succeeds once the cause, a full
  // disk say, is gone).
  Result<void, StoreError> resume();
  // A reader: sees what the writer added since.
  Result<void, StoreError> catch_up();

  // From the files' key ranges: reads no event, so it cannot meet a damaged block.
  std::optional<std::uint64_t> first_seq() const;
  // The newest event: an error when it cannot be read (never "empty", which would restart the
  // numbering).
  Result<std::optional<Tail>, StoreError> tail() const;
  // The oldest event's time_us.
  Result<std::optional<std::int64_t>, StoreError> oldest_time_us() const;
  // The first event whose time_us is at least `time_us` (binary search: time_us never decreases
  // along the journal); nothing when every event is older. A probe that meets a damaged block
  // counts as late enough, so the answer is never past the right one: a reader from there meets
  // the damage and steps past it, and events older than `time_us` are the caller's to skip.
  Result<std::optional<std::uint64_t>, StoreError> seek_time(std::int64_t time_us) const;

  // The table files, oldest first.
  std::vector<TableFile> table_files() const;
  // Every block of the file against its checksum, and its size on disk against the journal's
  // record of it: Damaged naming the file when either fails.
  Result<void, StoreError> verify_file(const TableFile& file) const;
  // The key ranges of neighbouring files: an overlap (events hidden) is Damaged; a gap is
  // Damaged too when `gaps` (events lost; retention only ever drops the oldest).
  Result<void, StoreError> verify_ranges(bool gaps) const;
  // Table files in the directory that the journal does not list. A reader beside the writer
  // leaves out, without a word, the files added after one that is missing or cut short: this is
  // how a reader tells.
  std::vector<std::string> unlisted_files() const;
  // verify_file() over the newest files, up to `files` of them or `bytes` in all (at least one):
  // those written last, so a start-up does not read a 10 GiB journal whole.
  Result<void, StoreError> verify_newest(std::size_t files, std::uint64_t bytes) const;
  // The bytes of the journal's files, table files and logs together.
  std::uint64_t bytes_on_disk() const;
  const std::filesystem::path& path() const { return path_; }

  // Events in journal order from a sequence number on. At the end of what it sees, the next
  // call looks again: events appended meanwhile follow.
  class Reader {
   public:
    ~Reader();
    Reader(Reader&&) noexcept;
    // The next event, or nothing at the end of what is there now. A damaged block (or value) is
    // a Damaged error; the same call again meets it again, skip_damage() goes past it.
    struct Entry {
      std::uint64_t journal_seq = 0;
      RecordView record;  // views valid until the next call
    };
    Result<std::optional<Entry>, StoreError> next();
    // After a Damaged error: the unreadable events from next_seq() on, the reader standing at
    // the first readable event after them (a few seeks, doubling then halving the step).
    Result<DamagedSpan, StoreError> skip_damage();
    // Where the next call starts.
    std::uint64_t next_seq() const { return next_seq_; }

   private:
    friend class JournalStore;
    Reader(const JournalStore& store, std::uint64_t from, std::chrono::milliseconds refresh);
    void seek();

    const JournalStore* store_;
    std::chrono::milliseconds refresh_;
    std::chrono::steady_clock::time_point made_{};  // of the iterator
    std::unique_ptr<rocksdb::Iterator> iterator_;
    std::uint64_t next_seq_;
    bool positioned_ = false;  // the iterator stands at next_seq_ or past the end
    bool handed_out_ = false;  // the entry it stands at was returned
  };
  // An iterator sees the files of its moment and keeps them on disk, also those retention drops
  // meanwhile: a reader makes a new one at the next event once its own is `refresh` old, so a
  // replay of hours keeps at most that long's dropped files.
  static constexpr std::chrono::milliseconds kRefresh{1000};
  Reader read_from(std::uint64_t journal_seq, std::chrono::milliseconds refresh = kRefresh) const;

 private:
  JournalStore() = default;
  // Nothing for a key not there; Damaged for one that cannot be read.
  Result<std::optional<RecordView>, StoreError> record_at(std::uint64_t journal_seq,
                                                          std::string& value) const;
  // The table file that holds (or held) `journal_seq`, for messages.
  std::string file_of(std::uint64_t journal_seq) const;

  Result<void, StoreError> drop_before(std::uint64_t journal_seq);

  std::filesystem::path path_;
  StoreOptions options_;
  std::unique_ptr<rocksdb::DB> db_;
  std::uint64_t next_file_ = 0;                        // names the files written beside the journal
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;  // events, meta
};

}  // namespace tarnwell::journal
