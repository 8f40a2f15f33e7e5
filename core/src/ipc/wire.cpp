/*
 * Turns decoded events into compact JSON and, for the framed form, puts a four-byte little-endian
 * length in front. Both event types pass through write_payload, which computes an upper bound on
 * the size, makes a per-thread buffer at least that large and fills it through a PayloadWriter
 * that checks nothing. The view it returns lives in that buffer, so the public functions copy it
 * into a string before the thread encodes another event. Encoding itself has no failure path here;
 * only the frame length can be refused.
 */
#include "tarnwell/ipc/wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../decode/json_write.hpp"

namespace tarnwell::ipc {
namespace {

using decode::max_json_string_room;
using decode::MAX_NUMBER_SIZE;

// Every member name, brace, comma and literal of the largest event, plus its two integers.
constexpr std::size_t FIXED_ROOM = 256 + 2 * MAX_NUMBER_SIZE;

std::size_t text_room(std::string_view text) {
  return max_json_string_room(text.size());
}
template <class Text>
std::size_t text_room(const std::optional<Text>& text) {
  return text ? max_json_string_room(text->size()) : 0;
}

// An upper bound on the payload size, so that the writers below never check for room.
template <class Text>
std::size_t payload_room(const decode::BasicEvent<Text>& event) {
  // Whatever write_payload and its helpers emit has to be counted here: a new text member needs
  // its own text_room, and a new literal or integer must fit FIXED_ROOM, or the writer runs past
  // the buffer.
  std::size_t room = FIXED_ROOM + text_room(event.did);
  if (event.commit) {
    const auto& c = *event.commit;
    room += text_room(c.rev) + text_room(c.collection) + text_room(c.rkey) + text_room(c.cid);
    // The record is copied byte for byte, so its plain size is enough, with no allowance for
    // escapes.
    if (c.record) room += c.record->size();
  }
  if (event.identity) {
    const auto& i = *event.identity;
    room += text_room(i.did) + text_room(i.time) + text_room(i.handle);
  }
  if (event.account) {
    const auto& a = *event.account;
    room += text_room(a.did) + text_room(a.time) + text_room(a.status);
  }
  return room;
}

// Appends raw bytes and JSON values at a cursor into space reserved up front.
class PayloadWriter {
 public:
  explicit PayloadWriter(char* at) : at_(at) {}
  char* end() const { return at_; }

  template <std::size_t N>
  void raw(const char (&literal)[N]) {
    // N counts the literal's terminating zero, which must not reach the payload: raw("}") has N =
    // 2 and moves the cursor by one.
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
  }
  void raw(std::string_view bytes) {
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  // An owned string may be read as a whole block up to its capacity, which speeds up short ones.
  void text(const std::string& value) { at_ = decode::write_json_string(at_, value); }
  void text(std::string_view value) { at_ = decode::write_json_string(at_, value); }
  void integer(std::int64_t value) { at_ = decode::write_json_int(at_, value); }

 private:
  char* at_;
};

std::string_view kind_member(decode::EventKind kind) {
  switch (kind) {
    case decode::EventKind::Commit:
      return ",\"kind\":\"commit\"";
    case decode::EventKind::Identity:
      return ",\"kind\":\"identity\"";
    case decode::EventKind::Account:
      return ",\"kind\":\"account\"";
  }
  return ",\"kind\":\"commit\"";
}

std::string_view operation_member(decode::CommitOperation operation) {
  switch (operation) {
    case decode::CommitOperation::Create:
      return ",\"operation\":\"create\"";
    case decode::CommitOperation::Update:
      return ",\"operation\":\"update\"";
    case decode::CommitOperation::Delete:
      return ",\"operation\":\"delete\"";
  }
  return ",\"operation\":\"create\"";
}

// An absent cid or record is left out rather than written as null. The later literals carry their
// own leading comma, so `rev` must stay the first member.
template <class Text>
void write_commit(PayloadWriter& out, const decode::BasicEventCommit<Text>& c) {
  out.raw("{\"rev\":");
  out.text(c.rev);
  out.raw(operation_member(c.operation));
  out.raw(",\"collection\":");
  out.text(c.collection);
  out.raw(",\"rkey\":");
  out.text(c.rkey);
  if (c.cid) {
    out.raw(",\"cid\":");
    out.text(*c.cid);
  }
  if (c.record) {
    // Already canonical compact JSON from the record converter.
    out.raw(",\"record\":");
    out.raw(*c.record);
  }
  out.raw("}");
}

// The members that open both the account and the identity object.
template <class Text>
void write_seq_did_time(PayloadWriter& out, std::int64_t seq, const Text& did, const Text& time) {
  out.raw("{\"seq\":");
  out.integer(seq);
  out.raw(",\"did\":");
  out.text(did);
  out.raw(",\"time\":");
  out.text(time);
}

// write_seq_did_time leaves the object open, which is why the closing brace is written here.
template <class Text>
void write_account(PayloadWriter& out, const decode::BasicEventAccount<Text>& a) {
  write_seq_did_time(out, a.seq, a.did, a.time);
  if (a.active) {
    out.raw(",\"active\":true");
  } else {
    out.raw(",\"active\":false");
  }
  if (a.status) {
    out.raw(",\"status\":");
    out.text(*a.status);
  }
  out.raw("}");
}

template <class Text>
void write_identity(PayloadWriter& out, const decode::BasicEventIdentity<Text>& i) {
  write_seq_did_time(out, i.seq, i.did, i.time);
  if (i.handle) {
    out.raw(",\"handle\":");
    out.text(*i.handle);
  }
  out.raw("}");
}

// The payload, written into a per-thread scratch buffer with room for the worst case; valid
// until the thread's next event. Sizing the caller's string for that worst case instead would
// zero-fill several times the bytes the event takes, and leave them allocated.
template <class Text>
std::string_view write_payload(const decode::BasicEvent<Text>& event) {
  thread_local std::vector<char> scratch;
  const std::size_t room = payload_room(event);
  // Grows at least twofold, so slowly rising sizes don't cause a resize each time: at 1000 bytes,
  // a need of 1100 gives 2000. It must come before the writer takes its pointer, since a resize
  // can move the buffer.
  if (scratch.size() < room) scratch.resize(std::max(room, 2 * scratch.size()));
  PayloadWriter writer(scratch.data());
  writer.raw("{\"did\":");
  writer.text(event.did);
  writer.raw(",\"time_us\":");
  writer.integer(event.time_us);
  writer.raw(kind_member(event.kind));
  // Presence of the part decides, not event.kind, so the caller must keep the two in step.
  if (event.commit) {
    writer.raw(",\"commit\":");
    write_commit(writer, *event.commit);
  }
  if (event.account) {
    writer.raw(",\"account\":");
    write_account(writer, *event.account);
  }
  if (event.identity) {
    writer.raw(",\"identity\":");
    write_identity(writer, *event.identity);
  }
  writer.raw("}");
  // The distance the cursor moved is the true length; `room` is only the bound.
  return {scratch.data(), static_cast<std::size_t>(writer.end() - scratch.data())};
}

}  // namespace

// Appends, so what `out` already holds stays in front.
Result<void, EncodeError> encode_event_into(const decode::EventView& event, std::string& out) {
  out += write_payload(event);
  return Ok{};
}

Result<void, EncodeError> encode_event_into(const decode::JetstreamEvent& event, std::string& out) {
  out += write_payload(event);
  return Ok{};
}

Result<std::string, EncodeError> encode_event(const decode::EventView& event) {
  return std::string(write_payload(event));
}

Result<std::string, EncodeError> encode_event(const decode::JetstreamEvent& event) {
  return std::string(write_payload(event));
}

// Least significant byte first: a payload of 300 bytes, 0x12C, gives 2C 01 00 00. The prefix
// counts the payload only, not its own four bytes.
Result<std::array<std::uint8_t, 4>, FrameError> frame_prefix(std::size_t payload_size) {
  if (payload_size > UINT32_MAX) return Err{FrameError{"frame exceeds u32", payload_size}};
  // A payload of exactly MAX_FRAME_BYTES still passes.
  if (payload_size > MAX_FRAME_BYTES) {
    return Err{FrameError{"frame " + std::to_string(payload_size) +
                              " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(MAX_FRAME_BYTES),
                          payload_size}};
  }
  const auto size = static_cast<std::uint32_t>(payload_size);
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
      static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
}

Result<void, FrameError> encode_frame_into(const decode::EventView& event, std::string& out,
                                           std::size_t spare) {
  const std::string_view payload = write_payload(event);
  auto prefix = frame_prefix(payload.size());
  // Nothing has been appended yet, so a refused frame leaves `out` as it was.
  if (!prefix) return Err{std::move(prefix.error())};
  // One reservation covers prefix and payload, plus `spare` bytes beyond this frame that the
  // caller can append without another allocation.
  out.reserve(out.size() + prefix->size() + payload.size() + spare);
  out.append(reinterpret_cast<const char*>(prefix->data()), prefix->size());
  out += payload;
  return Ok{};
}

}  // namespace tarnwell::ipc
