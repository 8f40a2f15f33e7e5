#pragma once
// The commit fields, found by the frame decoder in the same pass as seq, time and tooBig.

#include <cstdint>
#include <optional>

#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/decode/frame.hpp"

namespace tarnwell::decode {

struct CommitFields {
  std::optional<cbor::Item> repo;
  std::optional<cbor::Item> rev;
  std::optional<cbor::Item> blocks;
  std::optional<cbor::Item> ops;
};

// decode_commit_body after its map check and lookups.
Result<void, DecodeError> decode_commit_fields(const CommitFields& fields, std::int64_t time_us,
                                               DecodedFrame& frame);

}  // namespace tarnwell::decode
