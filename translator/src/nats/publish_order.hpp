#pragma once
// Keeps the stream in relay order and each event in it once, whether one ingest publishes into it
// or several follow the same relay. Every publish expects the stream's newest message to be the
// one this sink published before it (Nats-Expected-Last-Msg-Id), or, for the first publish after
// the sink looked at the stream, that message's stream sequence (Nats-Expected-Last-Sequence:
// the server's memory of the newest id does not outlast its duplicate window). A publish the
// stream refuses for its expectation means another ingest stored something first: the sink waits
// for its other answers, looks at the stream's newest message again, leaves out every event at or
// before it in relay order, and chains the rest after it. A repeat of a stored event is answered
// as a duplicate before any expectation is checked, so ingests that run side by side within the
// duplicate window settle each other's events without a refusal.
//
// Not thread-safe: the sink guards it.

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>

#include "nats/nats_subjects.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::nats {

inline constexpr const char* kExpectedLastSeqHeader = "Nats-Expected-Last-Sequence";
inline constexpr const char* kExpectedLastMsgIdHeader = "Nats-Expected-Last-Msg-Id";

// The relay's order of events: by series, then frame, then place in the frame.
bool relay_order_before(const MessageIdParts& a, const MessageIdParts& b);

// What one publish expects the stream's newest message to be.
struct ExpectedLast {
  enum class Kind : std::uint8_t { Unchained, Sequence, MessageId } kind = Kind::Unchained;
  std::uint64_t seq = 0;
  MessageIdParts id{0, 0, 0};
};

// The stream's newest message: its sequence (0 for an empty stream) and its id if it is ours.
struct StreamTail {
  std::uint64_t last_seq = 0;
  std::optional<MessageIdParts> last_id;
};

class PublishOrder {
 public:
  // The stream's newest message as just read; everything chained before is forgotten.
  void synced(const StreamTail& tail);
  // Whether the stream held the event at the last look: it is one of ours at or before the
  // newest there.
  bool held(const MessageIdParts& id) const;
  // What the event's first publish after a look expects; the next one follows it.
  ExpectedLast chain(const MessageIdParts& id);

  // A publish found another newest message than it expected: nothing more is chained until
  // synced() again.
  void break_order() { broken_ = true; }
  bool broken() const { return broken_; }

 private:
  std::optional<MessageIdParts> held_up_to_;
  std::optional<std::uint64_t> after_seq_;  // for the first publish after a look
  std::optional<MessageIdParts> previous_;
  bool broken_ = true;  // until the first look
};

// Sets the expectation's header on a message about to be published.
natsStatus set_expectation(natsMsg* msg, const ExpectedLast& expected);

// Reads the stream's newest message. An error when it cannot be told (no leader, the stream
// missing): publishing on a guess could store an old event after newer ones.
Result<StreamTail, std::string> read_stream_tail(jsCtx* js, const std::string& stream);

}  // namespace tarnwell::nats
