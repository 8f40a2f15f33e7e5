/*
 * Decodes one message, a CBOR header item followed directly by a CBOR body item, into a
 * DecodedFrame or a DecodeError. Both items are read first; then the header's op chooses between a
 * message and an upstream error, and its t chooses the decoder for the body. The fields needed
 * early are captured while the body is read, so a commit goes on without a second lookup. Texts
 * kept in events are copied into the frame's arena, so the events depend on that arena. One entry
 * point refills a frame the caller owns, the other returns a new one.
 */
#include "tarnwell/decode/frame.hpp"

#include <algorithm>

#include "commit_fields.hpp"
#include "decode_errors.hpp"
#include "tarnwell/decode/commit.hpp"
#include "tarnwell/decode/debug_text.hpp"
#include "tarnwell/decode/rfc3339.hpp"

namespace tarnwell::decode {

namespace {

using cbor::Item;
using cbor::Type;

// `seq` of identity and account events: 0 when unusable, unlike the frame's optional seq.
std::int64_t seq_or_zero(const std::optional<Item>& seq) {
  // An absent seq and one that gives no int64 both end as 0, so a reader cannot tell them from a
  // real 0.
  return seq ? seq->int64().value_or(0) : 0;
}

// Returns an owned string because the error that carries it outlives the payload views; absent and
// non-text items both give an empty one.
std::string text_or_empty(const std::optional<Item>& item) {
  std::string out;
  if (item && item->is(Type::Text)) {
    std::string scratch;
    out = item->text(scratch);
  }
  return out;
}

// A copy in the frame's arena of a text item; nothing when absent or not text.
std::optional<std::string_view> stored_text(const std::optional<Item>& item, TextArena& arena) {
  if (!item || !item->is(Type::Text)) return std::nullopt;
  std::string scratch;
  // The text may rest on `scratch`, so it has to be copied before this function returns.
  return arena.copy(item->text(scratch));
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  append_debug_quoted(out, value);
}

}  // namespace

std::string_view label(FrameKind kind) {
  switch (kind) {
    case FrameKind::Commit:
      return "commit";
    case FrameKind::CommitTooBig:
      return "commit_too_big";
    case FrameKind::Identity:
      return "identity";
    case FrameKind::Account:
      return "account";
    case FrameKind::Sync:
      return "sync";
    case FrameKind::Info:
      return "info";
    // Leaves the switch to share the final return with values outside the enumerators.
    case FrameKind::Unknown:
      break;
  }
  return "unknown";
}

std::string_view DecodeError::class_label() const {
  switch (kind) {
    case Kind::HeaderCbor:
      return "header_cbor";
    case Kind::BodyCbor:
      return "body_cbor";
    case Kind::BadFrame:
      return "bad_frame";
    case Kind::CarBlock:
      return "car_block";
    case Kind::MissingRecord:
      return "missing_record";
    case Kind::RecordCbor:
      return "record_cbor";
    case Kind::UpstreamError:
      break;
  }
  return "upstream_error";
}

std::string DecodeError::diagnostic() const {
  // Indexed by the numeric value of `kind`, so the names must stay in the order of the Kind
  // values, and a new kind needs its name here as well as in class_label.
  static constexpr std::string_view kNames[] = {"HeaderCbor",   "BodyCbor",      "BadFrame",
                                                "CarBlock",     "MissingRecord", "RecordCbor",
                                                "UpstreamError"};
  std::string out(kNames[static_cast<int>(kind)]);
  switch (kind) {
    case Kind::MissingRecord:
      out += " { ";
      append_field(out, "cid", cid);
      out += " }";
      break;
    case Kind::RecordCbor:
      out += " { ";
      append_field(out, "cid", cid);
      out += ", source: ";
      out += source.diagnostic();
      out += " }";
      break;
    case Kind::UpstreamError:
      out += " { ";
      append_field(out, "error", error);
      out += ", ";
      append_field(out, "message", message);
      out += " }";
      break;
    // The kinds built by text_error carry nothing but `text`, shown in parentheses after the name,
    // unlike the braced fields above.
    default:
      out += '(';
      append_debug_quoted(out, text);
      out += ')';
  }
  return out;
}

// Events hold views into the `text` arena, so the two must be emptied together.
void DecodedFrame::clear() {
  seq.reset();
  event_time_us.reset();
  frame_kind = FrameKind::Unknown;
  events.clear();
  text.clear();
}

Result<void, DecodeError> decode_identity_body(Item body, std::int64_t time_us,
                                               DecodedFrame& frame) {
  if (!body.is(Type::Map)) return bad_frame("identity body not a CBOR map");
  static constexpr std::string_view kFields[] = {"seq", "did", "time", "handle"};
  std::optional<Item> found[4];
  body.map().find_all(kFields, found);
  const auto& [seq, did, time, handle] = found;
  // Only did is required. Checking it before the event is appended means a failure adds nothing,
  // and the dereference of stored_text below has a value.
  if (!did || !did->is(Type::Text)) return bad_frame("identity.did missing");

  EventView& event = frame.events.emplace_back();
  event.did = *stored_text(did, frame.text);
  event.time_us = time_us;
  event.kind = EventKind::Identity;
  IdentityView& identity = event.identity.emplace();
  // Shares the arena copy already made for the event instead of storing the text twice.
  identity.did = event.did;
  identity.handle = stored_text(handle, frame.text);
  identity.seq = seq_or_zero(seq);
  // A missing time becomes an empty view, while a missing handle stays nullopt.
  identity.time = stored_text(time, frame.text).value_or(std::string_view());
  return Ok{};
}

Result<void, DecodeError> decode_account_body(Item body, std::int64_t time_us,
                                              DecodedFrame& frame) {
  if (!body.is(Type::Map)) return bad_frame("account body not a CBOR map");
  static constexpr std::string_view kFields[] = {"seq", "did", "time", "active", "status"};
  std::optional<Item> found[5];
  body.map().find_all(kFields, found);
  const auto& [seq, did, time, active, status] = found;
  if (!did || !did->is(Type::Text)) return bad_frame("account.did missing");

  EventView& event = frame.events.emplace_back();
  event.did = *stored_text(did, frame.text);
  event.time_us = time_us;
  event.kind = EventKind::Account;
  AccountView& account = event.account.emplace();
  // An absent `active` counts as false, so such an account is reported as inactive, not rejected.
  account.active = active && active->is_true();
  account.did = event.did;
  account.seq = seq_or_zero(seq);
  account.time = stored_text(time, frame.text).value_or(std::string_view());
  account.status = stored_text(status, frame.text);
  return Ok{};
}

namespace {

// The body fields the message decoders need first, noted while the body is checked.
enum BodyField { kSeq, kTime, kTooBig, kRepo, kRev, kBlocks, kOps, kBodyFields };
// Captures are indexed by BodyField, so this list must keep the enum's order.
constexpr std::string_view kBodyFieldNames[kBodyFields] = {"seq", "time",   "tooBig", "repo",
                                                           "rev", "blocks", "ops"};
constexpr cbor::CaptureKeys kBodyKeys{kBodyFieldNames};
using BodyFields = std::optional<Item>[kBodyFields];

Result<void, DecodeError> decode_commit_message(Item body, const BodyFields& fields,
                                                DecodedFrame& frame, std::int64_t time_us) {
  // A body that is no map is passed on only to get that function's error; frame_kind is not set on
  // this path.
  if (!body.is(Type::Map)) return decode_commit_body(body, time_us, frame);
  // Tested before the commit fields, so a too-big commit succeeds with no events even when repo,
  // rev, blocks or ops is missing.
  if (fields[kTooBig] && fields[kTooBig]->is_true()) {
    frame.frame_kind = FrameKind::CommitTooBig;
    return Ok{};
  }
  frame.frame_kind = FrameKind::Commit;
  return decode_commit_fields({fields[kRepo], fields[kRev], fields[kBlocks], fields[kOps]}, time_us,
                              frame);
}

Result<void, DecodeError> decode_message(std::string_view t, Item body, const BodyFields& fields,
                                         DecodedFrame& frame, std::int64_t time_us) {
  // Seq and time are noted before the type is looked at, so they are set for unknown types too and
  // stay in the frame when the body decoder fails.
  if (fields[kSeq]) frame.seq = fields[kSeq]->int64();
  if (fields[kTime] && fields[kTime]->is(Type::Text)) {
    std::string scratch;
    frame.event_time_us = parse_rfc3339_us(fields[kTime]->text(scratch));
  }

  if (t == "#commit") return decode_commit_message(body, fields, frame, time_us);
  if (t == "#identity") {
    frame.frame_kind = FrameKind::Identity;
    return decode_identity_body(body, time_us, frame);
  }
  if (t == "#account") {
    frame.frame_kind = FrameKind::Account;
    return decode_account_body(body, time_us, frame);
  }
  if (t == "#sync") {
    frame.frame_kind = FrameKind::Sync;
  } else if (t == "#info") {
    frame.frame_kind = FrameKind::Info;
  } else {
    // An unknown t is no error: the frame succeeds without events.
    frame.frame_kind = FrameKind::Unknown;
  }
  return Ok{};
}

// Gives an error on every path. A missing error or message text becomes an empty string and does
// not turn the result into a bad frame.
Err<DecodeError> upstream_error(Item body) {
  if (!body.is(Type::Map)) return bad_frame("error body not a CBOR map");
  static constexpr std::string_view kFields[] = {"error", "message"};
  std::optional<Item> found[2];
  body.map().find_all(kFields, found);
  DecodeError error;
  error.kind = DecodeError::Kind::UpstreamError;
  error.error = text_or_empty(found[0]);
  error.message = text_or_empty(found[1]);
  return Err{std::move(error)};
}

Result<void, DecodeError> decode_payload(DecodedFrame& frame, Bytes payload, std::int64_t time_us) {
  // The body is read in several sweeps (checking, ops, CAR sections, records); asking for every
  // line at once overlaps the misses when the message is not in cache yet.
  // Past 64 KiB (rare), the stream prefetcher has long taken over.
  const std::size_t prefetched = std::min<std::size_t>(payload.size(), 64 * 1024);
  const std::uint8_t* const first = payload.data();
  // Four 64-byte lines per round, then single lines for the rest: with 300 bytes, one round covers
  // offsets 0 to 255 and the second loop asks for offset 256.
  std::size_t line = 0;
  for (; line + 256 <= prefetched; line += 256) {
    __builtin_prefetch(first + line);
    __builtin_prefetch(first + line + 64);
    __builtin_prefetch(first + line + 128);
    __builtin_prefetch(first + line + 192);
  }
  for (; line < prefetched; line += 64) {
    __builtin_prefetch(first + line);
  }
  // Both items are read before either is looked at: a bad body fails whatever the header says.
  static constexpr std::string_view kHeaderFields[] = {"op", "t"};
  static constexpr cbor::CaptureKeys kHeaderKeys{kHeaderFields};
  // read_item empties its captures itself; arrays of optionals built afresh for every message
  // cost about 3% of the decoder's speed.
  thread_local std::optional<Item> found[2];
  // These captures belong to the current message only; the next call on the same thread overwrites
  // them.
  thread_local BodyFields fields;
  auto header = cbor::read_item(payload, 0, {&kHeaderKeys, found});
  if (!header) return Err{text_error(DecodeError::Kind::HeaderCbor, std::move(header).error())};
  // The body starts where the header's bytes end: a 20-byte header puts it at offset 20.
  const std::size_t header_size = header->raw().size();
  auto body = cbor::read_item(payload.subspan(header_size), header_size, {&kBodyKeys, fields});
  if (!body) return Err{text_error(DecodeError::Kind::BodyCbor, std::move(body).error())};

  if (!header->is(Type::Map)) return bad_frame("header not a CBOR map");
  // A missing or unusable op becomes 0, which matches neither branch below and is reported as
  // "unexpected op 0".
  const std::int64_t op = found[0] ? found[0]->int64().value_or(0) : 0;
  std::string t_scratch;
  // A missing t becomes an empty view, which matches no type name and so gives an Unknown frame
  // when op is 1.
  const std::string_view t =
      found[1] && found[1]->is(Type::Text) ? found[1]->text(t_scratch) : std::string_view();

  if (op == 1) return decode_message(t, *body, fields, frame, time_us);
  if (op == -1) return upstream_error(*body);
  return bad_frame("unexpected op " + std::to_string(op));
}

}  // namespace

Result<void, DecodeError> decode_frame_into(DecodedFrame& frame, Bytes payload,
                                            std::int64_t time_us) {
  // The frame may still hold the previous message, and decode_payload only adds events and sets
  // what it finds.
  frame.clear();
  auto decoded = decode_payload(frame, payload, time_us);
  // A commit can fail at a later op, after events were appended for earlier ones, so the partial
  // list is dropped. Seq, event time and frame kind stay readable beside the error.
  if (!decoded) frame.events.clear();
  return decoded;
}

// Needs no clearing, since the frame is new and a failed one is discarded whole.
Result<DecodedFrame, DecodeError> decode_frame(Bytes payload, std::int64_t time_us) {
  DecodedFrame frame;
  auto decoded = decode_payload(frame, payload, time_us);
  if (!decoded) return Err{std::move(decoded).error()};
  return frame;
}

}  // namespace tarnwell::decode
