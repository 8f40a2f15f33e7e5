#pragma once
// The journal as the endpoint's replaying clients read it: runs of kBlockEvents consecutive
// events, each read, decompressed and framed once and kept a while, so that clients reading about
// the same stretch (consumers catching up after a restart, slow clients sent back together)
// share one read of the journal and one copy of the frames. A client sends a run of events its
// filters all take as one piece.
//
// Everything here runs on one thread, the journal reader's (JournalReader); a block handed out
// never changes, and may be read on any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "journal/journal_store.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::subscribe {

class JournalBlock {
 public:
  struct Event {
    std::uint64_t journal_seq;
    std::int64_t time_us;
    decode::EventKind kind;
    std::uint32_t did_at, did_size, collection_at, collection_size;  // in the block's names
    std::size_t frame_at;                                            // in the block's frames
    std::uint32_t header_size, payload_size;
  };

  explicit JournalBlock(std::uint64_t first_seq) : first_seq_(first_seq), end_seq_(first_seq) {}

  // Events from first_seq(), the oldest ones maybe gone from the journal; end_seq(): the first
  // not read. Complete: the journal holds nothing more of its range.
  std::uint64_t first_seq() const { return first_seq_; }
  std::uint64_t end_seq() const { return end_seq_; }
  bool complete() const { return complete_; }
  std::span<const Event> events() const { return events_; }
  // The first event at or after `seq`: events().size() if none.
  std::size_t find(std::uint64_t seq) const;

  std::string_view did(const Event& e) const { return {names_.data() + e.did_at, e.did_size}; }
  std::string_view collection(const Event& e) const {
    return {names_.data() + e.collection_at, e.collection_size};
  }
  std::string_view payload(const Event& e) const {
    return {frames_.data() + e.frame_at + e.header_size, e.payload_size};
  }
  // The frames of events [from, to), back to back.
  std::string_view frames(std::size_t from, std::size_t to) const;
  std::size_t bytes() const {
    return frames_.capacity() + names_.capacity() + events_.capacity() * sizeof(Event);
  }

 private:
  friend class JournalBlocks;
  void reserve();
  void add(std::uint64_t seq, const journal::RecordView& record);

  std::uint64_t first_seq_;
  std::uint64_t end_seq_;
  bool complete_ = false;
  std::vector<Event> events_;
  std::string frames_;
  std::string names_;
};

class JournalBlocks {
 public:
  static constexpr std::uint64_t kBlockEvents = 256;

  // Keeps blocks up to `max_bytes` in all, the least recently used going first.
  JournalBlocks(const journal::JournalStore& store, std::size_t max_bytes);
  ~JournalBlocks();
  JournalBlocks(const JournalBlocks&) = delete;
  JournalBlocks& operator=(const JournalBlocks&) = delete;

  // The block of `seq`, with what the journal holds of it now (a block still being written is
  // read on when asked for past its end, as a new block when the old one is held elsewhere).
  //
  // A stretch that fails its checksums is never read into a block. The first time it is met it
  // is logged (ERROR, naming the events and the file), counted
  // (journal_damaged_spans_total), put on `/health` until the service restarts, and the call
  // is a Damaged error: the client reading it learns of the gap by being closed. From then on
  // it is skipped without a word, so a client resuming with its cursor, before or inside it,
  // goes on from the next readable event instead of meeting the same block forever.
  Result<std::shared_ptr<const JournalBlock>, journal::StoreError> block_for(std::uint64_t seq);
  // Lets go of every block and reader once none has been asked for within kIdle: a reader keeps
  // the journal's files of its moment on disk (files retention drops are deleted only when no
  // reader sees them any more), and the blocks hold memory nobody reads.
  void let_go_if_idle(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds kIdle{5};
  // Whether a block or a reader is held: only then is there anything to let go.
  bool holds_anything() const { return !readers_.empty() || !blocks_.empty(); }
  // For tests: how old a reader's view of the journal may grow (JournalStore::kRefresh).
  void set_reader_refresh(std::chrono::milliseconds refresh) { refresh_ = refresh; }
  // The damaged stretches met so far, oldest first.
  const std::deque<journal::DamagedSpan>& damaged() const { return damaged_; }

 private:
  struct Held {
    std::shared_ptr<JournalBlock> block;
    std::list<std::uint64_t>::iterator use;
    std::size_t bytes;
  };
  // What `/health` says; shared with the check, which runs on the HTTP endpoint's thread.
  struct Problem {
    std::mutex mu;
    std::string text;
  };
  Result<void, journal::StoreError> read_on(JournalBlock& block);
  Result<void, journal::StoreError> read_events(JournalBlock& block,
                                                journal::JournalStore::Reader& reader);
  const journal::DamagedSpan* known_damage(std::uint64_t seq) const;
  void remember(const journal::DamagedSpan& span);
  journal::JournalStore::Reader& reader_at(std::uint64_t seq);
  void keep_within_bounds();

  const journal::JournalStore& store_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::uint64_t, Held> blocks_;  // by number
  std::list<std::uint64_t> uses_;                   // numbers, the most recently used first
  // Readers left where they stopped: the next block is usually read from there.
  std::deque<journal::JournalStore::Reader> readers_;
  std::chrono::steady_clock::time_point last_use_{};
  std::chrono::milliseconds refresh_ = journal::JournalStore::kRefresh;
  // Kept past let_go_if_idle(): a block read again must not report its damage again.
  std::deque<journal::DamagedSpan> damaged_;
  std::shared_ptr<Problem> problem_;
};

}  // namespace tarnwell::subscribe
