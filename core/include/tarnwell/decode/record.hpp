#pragma once
// Strict DAG-CBOR record blocks and their atproto JSON form ($bytes, $link).

#include <cstdint>
#include <span>
#include <string>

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

}  // namespace tarnwell::decode
