#include "subscribe/journal_blocks.hpp"

#include <algorithm>
#include <optional>

#include "tarnwell/subscribe/client_frames.hpp"
#include "telemetry/health_checks.hpp"
#include "telemetry/logging.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::subscribe {
namespace {

// Readers kept positioned: a few stretches of the journal read at once each go on from where
// they stopped instead of seeking again.
constexpr std::size_t kReaders = 4;
// Damaged stretches remembered; past it the oldest is forgotten (met again, it is reported again).
constexpr std::size_t kDamagedSpans = 1024;

}  // namespace

std::size_t JournalBlock::find(std::uint64_t seq) const {
  const auto it = std::partition_point(events_.begin(), events_.end(),
                                       [seq](const Event& e) { return e.journal_seq < seq; });
  return static_cast<std::size_t>(it - events_.begin());
}

std::string_view JournalBlock::frames(std::size_t from, std::size_t to) const {
  const std::size_t begin = events_[from].frame_at;
  const std::size_t end = to == events_.size() ? frames_.size() : events_[to].frame_at;
  return std::string_view(frames_).substr(begin, end - begin);
}

void JournalBlock::reserve() {
  // A block of typical events (about 500 bytes of JSON, 60 of names) without reallocating.
  events_.reserve(JournalBlocks::kBlockEvents);
  frames_.reserve(JournalBlocks::kBlockEvents * 512);
  names_.reserve(JournalBlocks::kBlockEvents * 64);
}

void JournalBlock::add(std::uint64_t seq, const journal::RecordView& record) {
  Event event{};
  event.journal_seq = seq;
  event.time_us = record.time_us;
  event.kind = record.kind;
  event.did_at = static_cast<std::uint32_t>(names_.size());
  event.did_size = static_cast<std::uint32_t>(record.did.size());
  names_ += record.did;
  event.collection_at = static_cast<std::uint32_t>(names_.size());
  event.collection_size = static_cast<std::uint32_t>(record.collection.size());
  names_ += record.collection;
  event.frame_at = frames_.size();
  char header[kMaxHeaderSize];
  event.header_size =
      static_cast<std::uint32_t>(write_frame_header(header, Opcode::Text, record.payload.size()));
  event.payload_size = static_cast<std::uint32_t>(record.payload.size());
  frames_.append(header, event.header_size);
  frames_ += record.payload;
  events_.push_back(event);
  end_seq_ = seq + 1;
}

JournalBlocks::JournalBlocks(const journal::JournalStore& store, std::size_t max_bytes)
    : store_(store), max_bytes_(max_bytes), problem_(std::make_shared<Problem>()) {
  health::add_check([weak = std::weak_ptr<Problem>(problem_)]() -> std::string {
    const auto problem = weak.lock();
    if (!problem) return {};
    std::lock_guard lock(problem->mu);
    return problem->text;
  });
}

JournalBlocks::~JournalBlocks() = default;

Result<std::shared_ptr<const JournalBlock>, journal::StoreError> JournalBlocks::block_for(
    std::uint64_t seq) {
  last_use_ = std::chrono::steady_clock::now();
  const std::uint64_t number = seq / kBlockEvents;
  auto it = blocks_.find(number);
  if (it == blocks_.end()) {
    uses_.push_front(number);
    it = blocks_
             .emplace(number,
                      Held{std::make_shared<JournalBlock>(number * kBlockEvents), uses_.begin(), 0})
             .first;
  } else {
    uses_.splice(uses_.begin(), uses_, it->second.use);
  }
  Held& held = it->second;
  if (!held.block->complete() && held.block->end_seq() <= seq) {
    // A block handed out may be read on another thread while it is held there: it grows as a
    // copy, so that nobody's block changes under them, and the copy replaces it only when
    // something was added (a client at the journal's end asks often).
    std::shared_ptr<JournalBlock> growing = held.block;
    if (growing.use_count() > 2) growing = std::make_shared<JournalBlock>(*held.block);
    if (growing->events_.empty()) growing->reserve();
    auto read = read_on(*growing);
    if (growing->end_seq() != held.block->end_seq() ||
        growing->complete() != held.block->complete()) {
      held.block = std::move(growing);
    }
    bytes_ += held.block->bytes() - held.bytes;
    held.bytes = held.block->bytes();
    // What was read stays; the next call goes on from there.
    if (!read) return Err(std::move(read).error());
  }
  std::shared_ptr<const JournalBlock> block = held.block;
  keep_within_bounds();
  return block;
}

Result<void, journal::StoreError> JournalBlocks::read_on(JournalBlock& block) {
  const std::uint64_t end = block.first_seq() + kBlockEvents;
  // Damage met for the first time: reported once the block is read on past it, so that the
  // block is as whole as the journal allows when the client asks again.
  std::optional<journal::StoreError> found;
  const auto done = [&]() -> Result<void, journal::StoreError> {
    if (found) return Err(std::move(*found));
    return Ok{};
  };
  for (;;) {
    if (const journal::DamagedSpan* span = known_damage(block.end_seq())) {
      // Those events are lost: the block goes on after them.
      block.end_seq_ = std::min(span->end_seq, end);
      if (block.end_seq_ == end) {
        block.complete_ = true;
        return done();
      }
    }
    journal::JournalStore::Reader& reader = reader_at(block.end_seq());
    auto read = read_events(block, reader);
    if (read) return done();
    if (read.error().kind != journal::StoreError::Kind::Damaged) return read;
    auto span = reader.skip_damage();
    if (!span) return Err(std::move(span).error());
    if (span->first_seq == span->end_seq) continue;  // it read again: nothing lost
    block.end_seq_ = std::min(span->end_seq, end);
    block.complete_ = block.end_seq_ == end;
    if (known_damage(span->first_seq) == nullptr) {
      remember(*span);
      log::error(log::kSubscribe, "journal damaged: events skipped",
                 {log::u64("from_seq", span->first_seq), log::u64("to_seq", span->end_seq - 1),
                  log::display("file", span->file), log::display("err", read.error().message)});
      found = journal::StoreError{
          journal::StoreError::Kind::Damaged,
          "the journal is damaged: " + to_string(*span) + " cannot be read and are skipped"};
    }
    if (block.complete_) return done();
  }
}

const journal::DamagedSpan* JournalBlocks::known_damage(std::uint64_t seq) const {
  for (const journal::DamagedSpan& span : damaged_) {
    if (span.first_seq <= seq && seq < span.end_seq) return &span;
  }
  return nullptr;
}

void JournalBlocks::remember(const journal::DamagedSpan& span) {
  if (damaged_.size() == kDamagedSpans) damaged_.pop_front();
  damaged_.push_back(span);
  metrics::journal_damaged_spans().inc();
  std::lock_guard lock(problem_->mu);
  problem_->text = "journal damaged: " + to_string(span) +
                   " cannot be read (skipped; run tarnwell-journal check)";
}

Result<void, journal::StoreError> JournalBlocks::read_events(
    JournalBlock& block, journal::JournalStore::Reader& reader) {
  const std::uint64_t end = block.first_seq() + kBlockEvents;
  for (;;) {
    auto entry = reader.next();
    if (!entry) return Err(std::move(entry).error());
    if (!*entry) return Ok{};  // the journal's end, for now
    const auto& [seq, record] = **entry;
    if (seq >= end) {
      // The next block's first event: the reader stands there for it.
      block.complete_ = true;
      return Ok{};
    }
    block.add(seq, record);
    if (seq + 1 == end) {
      block.complete_ = true;
      return Ok{};
    }
  }
}

journal::JournalStore::Reader& JournalBlocks::reader_at(std::uint64_t seq) {
  for (journal::JournalStore::Reader& reader : readers_) {
    if (reader.next_seq() == seq) return reader;
  }
  if (readers_.size() == kReaders) readers_.pop_front();
  readers_.push_back(store_.read_from(seq, refresh_));
  return readers_.back();
}

void JournalBlocks::let_go_if_idle(std::chrono::steady_clock::time_point now) {
  if (now - last_use_ < kIdle || (readers_.empty() && blocks_.empty())) return;
  readers_.clear();
  blocks_.clear();
  uses_.clear();
  bytes_ = 0;
}

void JournalBlocks::keep_within_bounds() {
  // The block just used is first in line and stays.
  while (bytes_ > max_bytes_ && uses_.size() > 1) {
    const auto it = blocks_.find(uses_.back());
    bytes_ -= it->second.bytes;
    blocks_.erase(it);
    uses_.pop_back();
  }
}

}  // namespace tarnwell::subscribe
