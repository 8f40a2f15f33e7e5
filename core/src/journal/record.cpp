/*
 * Stores a journal record as a key and a value, and reads both back. The key is the sequence
 * number in big-endian order, so comparing keys byte by byte sorts them by number. The value is a
 * little-endian header followed by the DID, the collection and the payload; only the first two
 * have stored lengths, and the payload is whatever remains. decode_value copies no text: its views
 * point into the bytes it was given, which must outlive them.
 */
#include "tarnwell/journal/record.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwell::journal {
namespace {

void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller must have checked that `at + bytes` lies within `in`.
std::uint64_t get_le(std::string_view in, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

constexpr std::size_t kMaxTextLength = 0xffff;

}  // namespace

std::array<char, kKeySize> encode_key(std::uint64_t journal_seq) {
  std::array<char, kKeySize> key{};
  for (std::size_t i = 0; i < kKeySize; ++i)
    key[i] = static_cast<char>((journal_seq >> (8 * (kKeySize - 1 - i))) & 0xff);
  return key;
}

std::optional<std::uint64_t> decode_key(std::string_view key) {
  if (key.size() != kKeySize) return std::nullopt;
  std::uint64_t seq = 0;
  for (const char c : key)
    seq = (seq << 8) | static_cast<unsigned char>(c);
  return seq;
}

// Field order and widths must match the offsets decode_value reads: 0, 1, 2, 4, 6 and 14. DID and
// collection are cut at 65535 bytes, the most a two-byte length can hold.
void encode_value(const RecordView& record, std::string& out) {
  const std::string_view did = record.did.substr(0, kMaxTextLength);
  const std::string_view collection = record.collection.substr(0, kMaxTextLength);
  out.reserve(out.size() + kRecordHeaderSize + did.size() + collection.size() +
              record.payload.size());
  out.push_back(static_cast<char>(kRecordVersion));
  out.push_back(static_cast<char>(record.kind));
  put_le(out, did.size(), 2);
  put_le(out, collection.size(), 2);
  put_le(out, static_cast<std::uint64_t>(record.time_us), 8);
  put_le(out, static_cast<std::uint64_t>(record.relay_seq), 8);
  out += did;
  out += collection;
  out += record.payload;
}

std::string_view to_string(RecordError error) {
  switch (error) {
    case RecordError::Truncated:
      return "record shorter than its header";
    case RecordError::UnknownVersion:
      return "unknown record format version";
    case RecordError::UnknownKind:
      return "unknown event kind";
    case RecordError::LengthsTooLong:
      return "DID and collection lengths run past the record";
  }
  return "unknown record error";
}

Result<RecordView, RecordError> decode_value(std::string_view value) {
  if (value.size() < kRecordHeaderSize) return Err{RecordError::Truncated};
  if (static_cast<std::uint8_t>(value[0]) != kRecordVersion) {
    return Err{RecordError::UnknownVersion};
  }
  const auto kind = static_cast<std::uint8_t>(value[1]);
  // Account has to stay the highest kind value, or valid kinds are refused here.
  if (kind > static_cast<std::uint8_t>(decode::EventKind::Account)) {
    return Err{RecordError::UnknownKind};
  }
  const std::size_t did_size = get_le(value, 2, 2);
  const std::size_t collection_size = get_le(value, 4, 2);
  // The size check at the top keeps this subtraction from wrapping. With 10 bytes after the
  // header, lengths 8 and 3 fail, while 8 and 2 pass with an empty payload.
  if (did_size + collection_size > value.size() - kRecordHeaderSize) {
    return Err{RecordError::LengthsTooLong};
  }
  RecordView record;
  record.kind = static_cast<decode::EventKind>(kind);
  record.time_us = static_cast<std::int64_t>(get_le(value, 6, 8));
  record.relay_seq = static_cast<std::int64_t>(get_le(value, 14, 8));
  record.did = value.substr(kRecordHeaderSize, did_size);
  record.collection = value.substr(kRecordHeaderSize + did_size, collection_size);
  record.payload = value.substr(kRecordHeaderSize + did_size + collection_size);
  return record;
}

}  // namespace tarnwell::journal
