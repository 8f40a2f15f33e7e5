#include "tarnwell/decode/cid.hpp"

#include <algorithm>
#include <cstring>

#include "cid_read.hpp"
#include "cid_text.hpp"
#include "multibase.hpp"
#include "varint.hpp"

namespace tarnwell::decode {
namespace {

constexpr std::uint64_t SHA2_256 = 0x12;
constexpr std::uint64_t DAG_PB = 0x70;
constexpr std::uint8_t SHA2_256_SIZE = 32;

// Digests are nearly always 32 bytes (sha2-256); a copy of known size compiles to two moves
// instead of a string instruction.
void copy_digest(std::uint8_t* dst, const std::uint8_t* src, std::size_t size) {
  if (size == SHA2_256_SIZE) {
    std::memcpy(dst, src, SHA2_256_SIZE);
  } else {
    std::memcpy(dst, src, size);
  }
}

// The multihash reader only reports that something went wrong, never which varint failed.
constexpr std::string_view BAD_MULTIHASH = "Failed to parse multihash";

std::size_t write_minimal_varint(std::uint8_t* out, std::uint64_t value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

}  // namespace

std::size_t hash_value(const ContentId& cid) {
  // Digests are normally hash outputs already, but CAR contents are untrusted: mix every byte.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (cid.codec * 31 + cid.hash_code) ^
                    (static_cast<std::uint64_t>(cid.version) << 56) ^ cid.digest_size;
  for (std::size_t i = 0; i < cid.digest_size; ++i) {
    h = (h ^ cid.digest[i]) * 0x100000001b3ULL;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

std::string_view read_cid_into_any(std::span<const std::uint8_t> buf, std::size_t& pos,
                                   ContentId& cid) {
  // The usual CIDv1 was tried inline (cid_read.hpp); this reads every other form.
  auto first = read_cid_varint(buf, pos);
  if (!first) return first.error();
  auto second = read_cid_varint(buf, pos);
  if (!second) return second.error();

  if (*first == SHA2_256 && *second == SHA2_256_SIZE) {
    if (buf.size() - pos < SHA2_256_SIZE) return "failed to fill whole buffer";
    cid.version = 0;
    cid.codec = DAG_PB;
    cid.hash_code = SHA2_256;
    cid.digest_size = SHA2_256_SIZE;
    std::memcpy(cid.digest.data(), buf.data() + pos, SHA2_256_SIZE);
    pos += SHA2_256_SIZE;
    return {};
  }
  if (*first == 0) return "CIDv0 cannot be specified in CIDv1 format";
  if (*first != 1) return "Unrecognized CID version";

  auto hash_code = read_cid_varint(buf, pos);
  if (!hash_code) return BAD_MULTIHASH;
  auto digest_size = read_cid_varint(buf, pos);
  if (!digest_size || *digest_size > MAX_DIGEST_BYTES || buf.size() - pos < *digest_size) {
    return BAD_MULTIHASH;
  }
  cid.version = 1;
  cid.codec = *second;
  cid.hash_code = *hash_code;
  cid.digest_size = static_cast<std::uint8_t>(*digest_size);
  copy_digest(cid.digest.data(), buf.data() + pos, cid.digest_size);
  pos += cid.digest_size;
  return {};
}

Result<ContentId, std::string_view> read_cid(std::span<const std::uint8_t> buf, std::size_t& pos) {
  ContentId cid;
  const std::string_view failure = read_cid_into(buf, pos, cid);
  if (!failure.empty()) return Err{failure};
  return cid;
}

char* write_cid_text(char* dst, const ContentId& cid) {
  // Largest binary CID: version, two 10-byte varints, a 1-byte size and a 64-byte digest; then
  // the slack that lets base32 read every group with one load.
  std::uint8_t binary[1 + 10 + 10 + 1 + MAX_DIGEST_BYTES + 3];
  std::size_t size = 0;
  if (cid.version == 0) {
    binary[size++] = static_cast<std::uint8_t>(SHA2_256);
    binary[size++] = SHA2_256_SIZE;
    std::memcpy(binary + size, cid.digest.data(), cid.digest_size);
    return write_base58(dst, binary, size + cid.digest_size);
  }
  size += write_minimal_varint(binary + size, cid.version);
  size += write_minimal_varint(binary + size, cid.codec);
  size += write_minimal_varint(binary + size, cid.hash_code);
  size += write_minimal_varint(binary + size, cid.digest_size);
  copy_digest(binary + size, cid.digest.data(), cid.digest_size);
  size += cid.digest_size;
  *dst++ = 'b';
  return write_base32_padded_input(dst, binary, size);
}

void append_cid_text(std::string& out, const ContentId& cid) {
  char text[MAX_CID_TEXT_SIZE];
  out.append(text, write_cid_text(text, cid));
}

std::string format_cid(const ContentId& cid) {
  std::string text;
  append_cid_text(text, cid);
  return text;
}

}  // namespace tarnwell::decode
