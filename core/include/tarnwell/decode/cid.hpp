#pragma once
// Binary CIDs (multiformats, versions 0 and 1) and their multibase text form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwell/result.hpp"

namespace tarnwell::decode {

inline constexpr std::size_t MAX_DIGEST_BYTES = 64;

struct ContentId {
  std::uint8_t version = 1;
  std::uint8_t digest_size = 0;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  // Only the first digest_size bytes carry meaning; the rest are left unset (CIDs are read on the
  // hot path, and zeroing 64 bytes per CID is not free).
  std::array<std::uint8_t, MAX_DIGEST_BYTES> digest;

  std::span<const std::uint8_t> digest_bytes() const { return {digest.data(), digest_size}; }
};

inline bool operator==(const ContentId& a, const ContentId& b) {
  if (a.digest_size != b.digest_size) return false;
  // Digests are hash outputs, so two different CIDs almost always differ in their first bytes:
  // test those with one load before the full comparison.
  if (a.digest_size >= 8) {
    std::uint64_t head_a;
    std::uint64_t head_b;
    std::memcpy(&head_a, a.digest.data(), 8);
    std::memcpy(&head_b, b.digest.data(), 8);
    if (head_a != head_b) return false;
  }
  return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
         std::memcmp(a.digest.data(), b.digest.data(), a.digest_size) == 0;
}

// Agrees with operator==: bytes past digest_size never take part.
std::size_t hash_value(const ContentId& cid);

// Reads one binary CID at `pos` and advances past it; bytes after the digest are left alone. The
// error is the fixed reason text ("unexpected end of file", "Failed to parse multihash", ...),
// which callers embed in their own messages.
Result<ContentId, std::string_view> read_cid(std::span<const std::uint8_t> buf, std::size_t& pos);

// base58btc of the multihash for v0 ("Qm..."), "b" + unpadded lower-case base32 for v1.
std::string format_cid(const ContentId& cid);
void append_cid_text(std::string& out, const ContentId& cid);

}  // namespace tarnwell::decode

template <>
struct std::hash<tarnwell::decode::ContentId> {
  std::size_t operator()(const tarnwell::decode::ContentId& cid) const noexcept {
    return tarnwell::decode::hash_value(cid);
  }
};
