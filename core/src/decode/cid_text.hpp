#pragma once
// CID text into a caller-sized buffer, for writers that reserve room up front.

#include <cstddef>

#include "tarnwell/decode/cid.hpp"

namespace tarnwell::decode {

// Longest text: "b" and the base32 of an 86-byte binary CID (version, two 10-byte varints, the
// size byte and a 64-byte digest).
inline constexpr std::size_t MAX_CID_TEXT_SIZE = 1 + (86 * 8 + 4) / 5;

// Writes at most MAX_CID_TEXT_SIZE bytes and returns the new end.
char* write_cid_text(char* dst, const ContentId& cid);

}  // namespace tarnwell::decode
