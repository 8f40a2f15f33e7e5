#pragma once
// How the reader's checking pass hands out items: only it may vouch that bytes are well-formed.

#include "tarnwell/decode/cbor.hpp"

namespace tarnwell::decode::cbor::detail {

struct ItemAccess {
  static Item make(const std::uint8_t* begin, const std::uint8_t* end) { return {begin, end}; }
};

}  // namespace tarnwell::decode::cbor::detail
