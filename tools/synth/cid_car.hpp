#pragma once
// Content ids and CAR files for generated blocks. Block CIDs are CIDv1, dag-cbor, sha2-256 of
// the block's bytes; blobs and other things outside a CAR get raw-codec CIDs of random digests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::synth {

class Rng;

inline constexpr std::uint8_t kDagCbor = 0x71;
inline constexpr std::uint8_t kRaw = 0x55;

// Binary CIDv1 (36 bytes) of `block` hashed with SHA-256.
std::string block_cid(std::string_view block);
// Binary CIDv1 with a random 32-byte digest: for links that point outside the CAR.
std::string random_cid(Rng& rng, std::uint8_t codec);
// "b" + lower-case unpadded base32 of a binary CID, as records quote them in strongRefs.
std::string cid_text(std::string_view cid);

struct Block {
  std::string cid;  // binary
  std::string data;
};
Block make_block(std::string data);

// CARv1: header {roots: [root], version: 1}, then one varint-framed section per block.
std::string car_v1(std::string_view root, const std::vector<Block>& blocks);

}  // namespace tarnwell::synth
