#pragma once
// decode_frame: one binary subscribeRepos WebSocket message into a DecodedFrame or a DecodeError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/decode/record.hpp"
#include "tarnwell/decode/text_arena.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::decode {

using Bytes = std::span<const std::uint8_t>;

enum class FrameKind : std::uint8_t {
  Commit,
  CommitTooBig,
  Identity,
  Account,
  Sync,
  Info,
  Unknown
};
// The metrics label: "commit", "commit_too_big", "identity", "account", "sync", "info", "unknown".
std::string_view label(FrameKind kind);

// Moving a frame keeps its events' views valid; copying is not offered (the views would still
// point into the original's text).
struct DecodedFrame {
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> event_time_us;
  FrameKind frame_kind = FrameKind::Unknown;
  std::vector<EventView> events;  // texts view into `text`
  TextArena text;

  // Empties the frame, keeping the events' and texts' storage for the next decode.
  void clear();
};

struct DecodeError {
  enum class Kind : std::uint8_t {
    HeaderCbor,
    BodyCbor,
    BadFrame,
    CarBlock,
    MissingRecord,
    RecordCbor,
    UpstreamError,
  };
  Kind kind = Kind::BadFrame;
  std::string text;     // HeaderCbor, BodyCbor, BadFrame, CarBlock
  std::string cid;      // MissingRecord, RecordCbor
  DagCborError source;  // RecordCbor
  std::string error;    // UpstreamError
  std::string message;  // UpstreamError

  // The metrics label: "header_cbor", "body_cbor", "bad_frame", "car_block", "missing_record",
  // "record_cbor", "upstream_error".
  std::string_view class_label() const;
  // Variant name then payload, e.g. BadFrame("header not a CBOR map"),
  // RecordCbor { cid: "bafy...", source: Msg("Duplicate map key") }.
  std::string diagnostic() const;
};

// Never fails in any other way than a DecodeError; reads at most two CBOR items of `payload`.
Result<DecodedFrame, DecodeError> decode_frame(Bytes payload, std::int64_t time_us);
// The same into `frame`, replacing what it held and reusing its storage: a loop that keeps one
// frame allocates nothing per message once the storage has grown to fit. On failure the frame
// holds no events.
Result<void, DecodeError> decode_frame_into(DecodedFrame& frame, Bytes payload,
                                            std::int64_t time_us);

// The bodies of #identity and #account messages: one event each, appended to `frame`.
Result<void, DecodeError> decode_identity_body(cbor::Item body, std::int64_t time_us,
                                               DecodedFrame& frame);
Result<void, DecodeError> decode_account_body(cbor::Item body, std::int64_t time_us,
                                              DecodedFrame& frame);

}  // namespace tarnwell::decode
