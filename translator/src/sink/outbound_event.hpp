#pragma once
// One emitted event as every sink receives it: encoded once, by the frame pump, into its whole IPC
// frame, with what a sink filters or routes on beside it (so nobody parses the JSON again).
// Socket subscribers, the stream and the journal all hand on these same shared bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sink/journal_place.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::sink {

struct StoredFields;

class OutboundEvent {
 public:
  // 4-byte little-endian payload length, then the JSON payload.
  std::string_view frame() const { return std::string_view(bytes_).substr(0, frame_size_); }
  std::string_view payload() const { return frame().substr(4); }
  // The event's DID and, for commits, its collection, as the relay sent them (unescaped).
  std::string_view did() const { return std::string_view(bytes_).substr(frame_size_, did_size_); }
  std::string_view collection() const {
    return std::string_view(bytes_).substr(frame_size_ + did_size_);
  }
  std::int64_t time_us() const { return time_us_; }
  decode::EventKind kind() const { return kind_; }
  // The event's place in the journal, fixed when it was made.
  JournalPlace journal_place() const { return journal_place_; }
  std::optional<std::uint64_t> journal_seq() const { return journal_place_.seq(); }
  // The event's index among its relay frame's events, before any filter: with the frame's seq it
  // names the event whatever the service's collection filter.
  std::uint32_t index_in_frame() const { return index_in_frame_; }

  friend Result<std::shared_ptr<const OutboundEvent>, ipc::FrameError> make_outbound(
      const decode::EventView& event, JournalPlace place, std::uint32_t index_in_frame);
  friend std::shared_ptr<const OutboundEvent> make_outbound_stored(std::string_view payload,
                                                                   const StoredFields& fields,
                                                                   JournalPlace place,
                                                                   std::uint32_t index_in_frame);

 private:
  // The frame, then the DID, then the collection: one allocation per event.
  std::string bytes_;
  std::size_t frame_size_ = 0;
  std::size_t did_size_ = 0;
  std::int64_t time_us_ = 0;
  decode::EventKind kind_ = decode::EventKind::Commit;
  JournalPlace journal_place_;
  std::uint32_t index_in_frame_ = 0;
};

using EventItem = std::shared_ptr<const OutboundEvent>;

// The event's frame, ready to send; the oversize error when no subscriber could be sent it.
inline Result<EventItem, ipc::FrameError> make_outbound(const decode::EventView& event,
                                                        JournalPlace place = {},
                                                        std::uint32_t index_in_frame = 0) {
  auto outbound = std::make_shared<OutboundEvent>();
  const std::string_view collection =
      event.kind == decode::EventKind::Commit && event.commit ? event.commit->collection : "";
  if (auto encoded =
          ipc::encode_frame_into(event, outbound->bytes_, event.did.size() + collection.size());
      !encoded) {
    return Err(std::move(encoded).error());
  }
  outbound->frame_size_ = outbound->bytes_.size();
  outbound->did_size_ = event.did.size();
  outbound->bytes_ += event.did;
  outbound->bytes_ += collection;
  outbound->time_us_ = event.time_us;
  outbound->kind_ = event.kind;
  outbound->journal_place_ = place;
  outbound->index_in_frame_ = index_in_frame;
  return EventItem(std::move(outbound));
}

// What a stored payload's event is, read from where another instance put it (the stream's
// subject and headers, the payload's own time_us).
struct StoredFields {
  std::string_view did;
  std::string_view collection;  // empty unless a commit
  decode::EventKind kind = decode::EventKind::Commit;
  std::int64_t time_us = 0;
};

// An event made by another instance, its payload kept byte for byte: every instance that hands
// it on sends the same bytes with the same time_us. The caller checked the size against
// ipc::MAX_FRAME_BYTES.
inline std::shared_ptr<const OutboundEvent> make_outbound_stored(std::string_view payload,
                                                                 const StoredFields& fields,
                                                                 JournalPlace place,
                                                                 std::uint32_t index_in_frame) {
  auto outbound = std::make_shared<OutboundEvent>();
  std::string& bytes = outbound->bytes_;
  bytes.reserve(4 + payload.size() + fields.did.size() + fields.collection.size());
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
  bytes += payload;
  outbound->frame_size_ = bytes.size();
  outbound->did_size_ = fields.did.size();
  bytes += fields.did;
  bytes += fields.collection;
  outbound->time_us_ = fields.time_us;
  outbound->kind_ = fields.kind;
  outbound->journal_place_ = place;
  outbound->index_in_frame_ = index_in_frame;
  return outbound;
}

}  // namespace tarnwell::sink
