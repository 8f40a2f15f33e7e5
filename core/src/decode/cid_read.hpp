#pragma once
// read_cid without the result wrapper, for the CAR reader's per-section loop.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "tarnwell/decode/cid.hpp"

namespace tarnwell::decode {

// read_cid_into for every form; see below.
std::string_view read_cid_into_any(std::span<const std::uint8_t> buf, std::size_t& pos,
                                   ContentId& cid);

// Fills `cid` and advances `pos`; returns the failure reason, or an empty view on success.
// The usual CIDv1, whose version, codec, hash code and digest size are single-byte varints, is
// read inline: a commit's CAR has one per block.
inline std::string_view read_cid_into(std::span<const std::uint8_t> buf, std::size_t& pos,
                                      ContentId& cid) {
  const std::uint8_t* p = buf.data() + pos;
  const std::size_t left = buf.size() - pos;
  if (left >= 4 && p[0] == 1 && ((p[1] | p[2] | p[3]) & 0x80) == 0 && p[3] <= MAX_DIGEST_BYTES &&
      left - 4 >= p[3]) {
    cid.version = 1;
    cid.codec = p[1];
    cid.hash_code = p[2];
    cid.digest_size = p[3];
    if (p[3] == 32) {
      std::memcpy(cid.digest.data(), p + 4, 32);
    } else {
      std::memcpy(cid.digest.data(), p + 4, p[3]);
    }
    pos += 4 + std::size_t{p[3]};
    return {};
  }
  return read_cid_into_any(buf, pos, cid);
}

}  // namespace tarnwell::decode
