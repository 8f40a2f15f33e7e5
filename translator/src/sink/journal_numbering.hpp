#pragma once
// The journal's numbering of events, decided as the frame pump makes them: an event is numbered
// once, before any sink sees it, and keeps its number while intake waits for room. A relay's
// replay of what the journal holds from an earlier run is marked as held, not numbered again.
//
// The frame pump's thread alone.

#include <cstdint>
#include <optional>

#include "sink/journal_place.hpp"
#include "sink/relay_replay.hpp"

namespace tarnwell::sink {

class JournalNumbering {
 public:
  // `next_seq` follows the newest event journaled, which came in the frame of `newest_relay_seq`.
  JournalNumbering(std::uint64_t next_seq, std::optional<std::int64_t> newest_relay_seq)
      : replay_(newest_relay_seq), next_seq_(next_seq) {}

  void connection_starting(std::optional<std::int64_t> cursor) {
    replay_.connection_starting(cursor);
  }
  // The next frame's events follow.
  void begin_frame(std::optional<std::int64_t> seq) {
    held_ = replay_.judge(seq) == RelayReplay::Verdict::Replayed;
  }
  // The place of the frame's next event; advance() once that event is sure to be offered.
  JournalPlace next_place() const {
    return held_ ? JournalPlace::already_held() : JournalPlace::numbered(next_seq_);
  }
  void advance() {
    if (!held_) ++next_seq_;
  }
  // The relay seq of the newest frame the journal holds or was given; none while it is empty.
  std::optional<std::int64_t> newest_held() const { return replay_.newest(); }

 private:
  RelayReplay replay_;
  std::uint64_t next_seq_;
  bool held_ = false;
};

}  // namespace tarnwell::sink
