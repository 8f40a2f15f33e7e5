/*
 * Builds content ids and CAR archives in memory. make_block hashes a block's bytes through
 * block_cid and keeps the id beside them, and car_v1 writes such blocks one after another behind a
 * header that links the root. The caller picks the root and the block order; car_v1 checks neither
 * against the other.
 */
#include "cid_car.hpp"

#include <openssl/sha.h>

#include "dag_cbor.hpp"
#include "rng.hpp"

namespace tarnwell::synth {

namespace {

std::string cid_prefix(std::uint8_t codec) {
  return std::string{'\x01', static_cast<char>(codec), '\x12', '\x20'};
}

// Appends the value low seven bits first, with the top bit set on each byte but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

std::string block_cid(std::string_view block) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
  std::string cid = cid_prefix(kDagCbor);
  cid.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return cid;
}

std::string random_cid(Rng& rng, std::uint8_t codec) {
  std::string cid = cid_prefix(codec);
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t word = rng.next();
    for (int b = 0; b < 8; ++b)
      cid.push_back(static_cast<char>(word >> (8 * b)));
  }
  return cid;
}

std::string cid_text(std::string_view cid) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "b";
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : cid) {
    // Older bits may fall off the top of the accumulator, since only up to 4 leftover bits and the
    // 8 new ones still matter.
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    count += 8;
    while (count >= 5) {
      count -= 5;
      out.push_back(kAlphabet[(bits >> count) & 31]);
    }
  }
  // A 36-byte CID has 288 bits: 57 full characters leave 3 bits, which are shifted left by 2 to
  // make the 58th.
  if (count > 0) out.push_back(kAlphabet[(bits << (5 - count)) & 31]);
  return out;
}

Block make_block(std::string data) {
  // The hash has to be taken before data is moved from.
  std::string cid = block_cid(data);
  return {std::move(cid), std::move(data)};
}

std::string car_v1(std::string_view root, const std::vector<Block>& blocks) {
  const std::string header = Value::map({{"roots", Value::array({Value::link(std::string(root))})},
                                         {"version", Value::integer(1)}})
                                 .encoded();
  std::string out;
  put_varint(out, header.size());
  out += header;
  for (const Block& block : blocks) {
    put_varint(out, block.cid.size() + block.data.size());
    out += block.cid;
    out += block.data;
  }
  return out;
}

}  // namespace tarnwell::synth
