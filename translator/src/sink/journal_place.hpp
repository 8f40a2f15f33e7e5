#pragma once
// Where an event stands in the journal, fixed when the frame pump makes the event: every sink and
// every thread sees the same answer, and none fills it in later for another.

#include <cstdint>
#include <optional>

namespace tarnwell::sink {

class JournalPlace {
 public:
  enum class State : std::uint8_t {
    NoJournal,    // the service keeps no journal
    AlreadyHeld,  // a relay's replay of an event the journal holds from an earlier run
    Numbered,     // the journal stores it under seq()
  };

  constexpr JournalPlace() = default;
  static constexpr JournalPlace numbered(std::uint64_t seq) {
    return JournalPlace(State::Numbered, seq);
  }
  static constexpr JournalPlace already_held() { return JournalPlace(State::AlreadyHeld, 0); }

  constexpr State state() const { return state_; }
  // The event's journal sequence number, when the journal stores it as a new event.
  constexpr std::optional<std::uint64_t> seq() const {
    return state_ == State::Numbered ? std::optional<std::uint64_t>(seq_) : std::nullopt;
  }

 private:
  constexpr JournalPlace(State state, std::uint64_t seq) : state_(state), seq_(seq) {}

  State state_ = State::NoJournal;
  std::uint64_t seq_ = 0;
};

}  // namespace tarnwell::sink
