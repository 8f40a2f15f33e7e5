#pragma once
// One firehose message built ahead of time with its `seq` and `time` values left open, so that
// a frame is two or three copies and two small writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dag_cbor.hpp"

namespace tarnwell::synth {

enum class FrameKind : std::uint8_t { Commit, CommitTooBig, Identity, Account, Sync, Info, Error };
inline constexpr int kFrameKinds = 7;
// "commit", "commit_too_big", "identity", "account", "sync", "info", "error".
std::string_view label(FrameKind kind);

// A seq is a CBOR unsigned integer with an 8-byte argument (every generated seq is above 2^32);
// a time is a 24-byte text.
inline constexpr std::size_t kSeqValueSize = 9;
inline constexpr std::size_t kTimeValueSize = 26;

struct FrameTemplate {
  static constexpr std::uint32_t kAbsent = 0xffffffff;

  FrameKind kind = FrameKind::Commit;
  std::string bytes;                // the message without its seq and time values
  std::uint32_t seq_at = kAbsent;   // where in `bytes` the seq value goes
  std::uint32_t time_at = kAbsent;  // where the time value goes (after seq_at)
  std::uint32_t creates = 0;
  std::uint32_t updates = 0;
  std::uint32_t deletes = 0;

  std::size_t frame_size() const {
    return bytes.size() + (seq_at != kAbsent ? kSeqValueSize : 0) +
           (time_at != kAbsent ? kTimeValueSize : 0);
  }
  std::uint32_t events() const;
};

// Encodes header then body (its members in canonical order, `seq` and `time` among them when
// asked for) and notes where their values go.
FrameTemplate assemble(FrameKind kind, const Value& header, std::vector<Value::Member> body,
                       bool with_seq_and_time);

}  // namespace tarnwell::synth
