#pragma once
// Strict DAG-CBOR record blocks and their atproto JSON form ($bytes, $link).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarnwell/decode/cid.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::decode {

struct DagCborError {
  enum class Kind : std::uint8_t {
    Msg,
    Read,
    Eof,
    Mismatch,
    TypeMismatch,
    CastOverflow,
    Overflow,
    RequireBorrowed,
    RequireLength,
    InvalidUtf8,
    Unsupported,
    DepthLimit,
    TrailingData,
    IndefiniteSize,
  };
  Kind kind = Kind::Eof;
  std::string msg;                // Msg
  std::string name;               // TypeMismatch, Overflow, RequireBorrowed, RequireLength
  std::uint8_t expect_major = 0;  // Mismatch
  std::uint8_t byte = 0;          // Mismatch, TypeMismatch, Unsupported
  std::uint64_t expect = 0;       // RequireLength
  std::uint64_t value = 0;        // RequireLength

  // Rendered like DecodeError::diagnostic(): Eof, Msg("Invalid CID"),
  // TypeMismatch { name: "CBOR tag", byte: 1 }.
  std::string diagnostic() const;
};

// Converts one record block straight to its canonical compact JSON text (the hot path of commit
// decoding): strict DAG-CBOR reading with the 256-level depth budget, then $bytes/$link mapping.
Result<std::string, DagCborError> record_block_to_json(std::span<const std::uint8_t> block);

std::string encode_base64_padded(std::span<const std::uint8_t> bytes);

// The IPLD data model value of a record block, for callers that want to inspect a record rather
// than forward its text. Commit decoding does not build these.
struct RecordValue {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, Text, Bytes, List, Map, Link };
  Kind kind = Kind::Null;
  bool boolean = false;
  // -2^64 .. 2^64-1: a sign and a magnitude, since no built-in type holds both ends.
  bool negative = false;
  std::uint64_t magnitude = 0;  // Integer: value = negative ? -magnitude - 1 : magnitude
  double number = 0;            // Float
  std::string text;             // Text
  std::vector<std::uint8_t> bytes;
  std::vector<RecordValue> items;  // List elements, or Map values in byte-wise key order
  std::vector<std::string> keys;   // Map keys, parallel to items
  ContentId link{};
};

// The same acceptance rules and errors as record_block_to_json.
Result<RecordValue, DagCborError> decode_record(std::span<const std::uint8_t> block);
// The canonical JSON text of a value; equals record_block_to_json of the block it came from.
std::string record_to_json(const RecordValue& value);

}  // namespace tarnwell::decode
