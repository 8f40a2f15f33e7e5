#pragma once
// One event as the journal keeps it. The key is the journal sequence number, big-endian, so keys
// sort in arrival order. The value carries what a reader filters on before the exact payload that
// socket subscribers receive, so that filtering never parses JSON:
//
//   offset  size  field
//   0       1     format version (1)
//   1       1     kind: 0 commit, 1 identity, 2 account
//   2       2     DID length, little-endian
//   4       2     collection length, little-endian (0 unless a commit)
//   6       8     time_us, little-endian, signed
//   14      8     the relay's seq of the event's frame, little-endian, signed
//   22      ...   the DID, the collection, then the JSON payload (the rest of the value)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwell/decode/event.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::journal {

inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr std::size_t kRecordHeaderSize = 22;
inline constexpr std::size_t kKeySize = 8;

struct RecordView {
  decode::EventKind kind = decode::EventKind::Commit;
  std::int64_t time_us = 0;
  std::int64_t relay_seq = 0;
  std::string_view did;
  std::string_view collection;
  std::string_view payload;
};

std::array<char, kKeySize> encode_key(std::uint64_t journal_seq);
// The journal sequence number of a key; nothing for a key of another length.
std::optional<std::uint64_t> decode_key(std::string_view key);

// Appends the record's value to `out`. A DID or collection longer than 65535 bytes is cut there
// (no valid one comes near it; the payload keeps the whole text).
void encode_value(const RecordView& record, std::string& out);

enum class RecordError : std::uint8_t { Truncated, UnknownVersion, UnknownKind, LengthsTooLong };
std::string_view to_string(RecordError error);

// Views into `value`, valid while it lives.
Result<RecordView, RecordError> decode_value(std::string_view value);

}  // namespace tarnwell::journal
