/*
 * Renders a decode error as readable text, and wraps the lower-level JSON and base64 writers in
 * calls that return a string of their own. A failed conversion hands back the filled DagCborError,
 * whose kind decides which of its other fields diagnostic() prints.
 */
#include "tarnwell/decode/record.hpp"

#include <string_view>

#include "multibase.hpp"
#include "record_writer.hpp"
#include "tarnwell/decode/debug_text.hpp"

namespace tarnwell::decode {

std::string DagCborError::diagnostic() const {
  std::string out;
  // Taking the value as a 64-bit integer makes a byte print as decimal digits, not as a character:
  // an unsupported 0xf7 gives "Unsupported { byte: 247 }".
  auto field = [&out](std::string_view label, std::uint64_t value) {
    out += label;
    out += std::to_string(value);
  };
  switch (kind) {
    case Kind::Msg:
      out = "Msg(";
      append_debug_quoted(out, msg);
      out += ")";
      break;
    case Kind::Read:
      out = "Read";
      break;
    case Kind::Eof:
      out = "Eof";
      break;
    case Kind::Mismatch:
      out = "Mismatch {";
      field(" expect_major: ", expect_major);
      field(", byte: ", byte);
      out += " }";
      break;
    case Kind::TypeMismatch:
      out = "TypeMismatch { name: ";
      append_debug_quoted(out, name);
      field(", byte: ", byte);
      out += " }";
      break;
    case Kind::CastOverflow:
      out = "CastOverflow";
      break;
    case Kind::Overflow:
    case Kind::RequireBorrowed:
      out = kind == Kind::Overflow ? "Overflow { name: " : "RequireBorrowed { name: ";
      append_debug_quoted(out, name);
      out += " }";
      break;
    case Kind::RequireLength:
      out = "RequireLength { name: ";
      append_debug_quoted(out, name);
      field(", expect: ", expect);
      field(", value: ", value);
      out += " }";
      break;
    case Kind::InvalidUtf8:
      out = "InvalidUtf8";
      break;
    case Kind::Unsupported:
      out = "Unsupported {";
      field(" byte: ", byte);
      out += " }";
      break;
    case Kind::DepthLimit:
      out = "DepthLimit";
      break;
    case Kind::TrailingData:
      out = "TrailingData";
      break;
    case Kind::IndefiniteSize:
      out = "IndefiniteSize";
      break;
  }
  return out;
}

// write_record_json sizes the string to an estimate and trims it only on success, so after a
// failure json is dropped and the error alone is returned.
Result<std::string, DagCborError> record_block_to_json(std::span<const std::uint8_t> block) {
  std::string json;
  DagCborError error;
  if (!write_record_json(block, json, error)) return Err{std::move(error)};
  return json;
}

std::string encode_base64_padded(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact final size, so the append has no need to grow the buffer: 4 bytes take (4 + 2) / 3 *
  // 4 = 8 characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  append_base64_padded(out, bytes.data(), bytes.size());
  return out;
}

}  // namespace tarnwell::decode
