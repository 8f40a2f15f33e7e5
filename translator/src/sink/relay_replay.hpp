#pragma once
// Tells the frames a relay sends again from the frames it sends for the first time. After a
// connection that resumed from a cursor older than the newest frame held, the relay sends the
// frames after the cursor once more: they are a replay while they come in order up to the newest
// one held. Any other frame ends the replay: the relay went on past it, or its numbering
// restarted lower (a relay rebuilt, another relay behind the same name). The journal skips the
// replay; the NATS sink starts a new series of message ids at a restart.
//
// The frame pump's thread alone.

#include <cstdint>
#include <optional>

namespace tarnwell::sink {

class RelayReplay {
 public:
  enum class Verdict : std::uint8_t {
    Replayed,   // held already
    New,        // after everything held, or a frame without a seq
    Restarted,  // new, numbered at or below the newest held: the relay's numbering restarted
  };

  // `newest_held`: the relay seq of the newest frame held from an earlier run, if any.
  explicit RelayReplay(std::optional<std::int64_t> newest_held = std::nullopt)
      : newest_(newest_held) {}

  // A relay connection resumes after `cursor` (none: at the relay's choice).
  void connection_starting(std::optional<std::int64_t> cursor) {
    replaying_ = cursor && newest_ && *cursor < *newest_;
    previous_ = cursor;
  }

  // Judges the next frame in relay order; a frame judged new is held from now on.
  Verdict judge(std::optional<std::int64_t> seq) {
    if (!seq) return Verdict::New;
    if (replaying_) {
      if (*seq > *previous_ && *seq <= *newest_) {
        previous_ = seq;
        return Verdict::Replayed;
      }
      replaying_ = false;
    }
    const bool restarted = newest_ && *seq <= *newest_;
    newest_ = seq;
    return restarted ? Verdict::Restarted : Verdict::New;
  }

  std::optional<std::int64_t> newest() const { return newest_; }

 private:
  std::optional<std::int64_t> newest_;
  std::optional<std::int64_t> previous_;
  bool replaying_ = false;
};

}  // namespace tarnwell::sink
