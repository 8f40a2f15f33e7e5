// Binary CIDs, their text form, and CARv1 block sections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/cid.hpp"

namespace tarnwell::decode {
namespace {

using testing::Cbor;
using testing::from_hex;

// Repeats the hex text of one byte, so count is a number of bytes and not of digits:
// hex_repeat("aa", 3) is aaaaaa.
std::string hex_repeat(const char* byte, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += byte;
  return out;
}

// Boils a read down to one comparable text: the failure reason, or ok when a CID was read.
std::string read_reason(const std::string& hex) {
  const Cbor buf = from_hex(hex);
  std::size_t pos = 0;
  auto cid = read_cid(buf, pos);
  return cid ? "ok" : std::string(cid.error());
}

// A version 1 CID is four varints (version, codec, hash code, digest size) and then the digest.
// The reason depends on how far reading got: running out within version or codec is an end of
// file, but from the hash code on a shortage is reported as a multihash failure.
TEST(ReadCid, FailureReasons) {
  // Varints must be minimal here, so 80 00 for zero is refused, and ten ff bytes never end within
  // 64 bits. Input starting with 12 20 is version 0 and needs 32 digest bytes. Digest sizes go up
  // to 64: size 0x41 fails although its 65 bytes are present, size 0x40 passes.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "unexpected end of file"},
      {"01", "unexpected end of file"},
      {"81", "unexpected end of file"},
      {"8000", "Failed to decode unsigned varint format"},
      {"018000", "Failed to decode unsigned varint format"},
      {hex_repeat("ff", 10), "Failed to decode unsigned varint format"},
      {"1220" + hex_repeat("aa", 31), "failed to fill whole buffer"},
      {"0071", "CIDv0 cannot be specified in CIDv1 format"},
      {"0271", "Unrecognized CID version"},
      {"017112", "Failed to parse multihash"},
      {"01711280", "Failed to parse multihash"},
      {"0171128000", "Failed to parse multihash"},
      {"0171122001", "Failed to parse multihash"},
      {"01711241" + hex_repeat("aa", 65), "Failed to parse multihash"},
      {"01711240" + hex_repeat("aa", 64), "ok"},
      {"01551200", "ok"},  // empty digest
  };
  for (const auto& [hex, reason] : cases)
    EXPECT_EQ(read_reason(hex), reason) << hex;
}

TEST(ReadCid, VersionsAndText) {
  const Cbor v0 = from_hex("1220" + hex_repeat("00", 32) + "ffff");
  std::size_t pos = 0;
  auto cid0 = read_cid(v0, pos);
  ASSERT_TRUE(cid0.ok());
  // The position moves past the CID alone: two prefix bytes and 32 digest bytes make 34, with ffff
  // left unread.
  EXPECT_EQ(pos, 34u);  // trailing bytes are left to the caller
  EXPECT_EQ(cid0->version, 0);
  // Version 0 has no codec field in its bytes; 0x70 is implied by the format.
  EXPECT_EQ(cid0->codec, 0x70u);
  EXPECT_EQ(format_cid(*cid0), "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51");

  const Cbor v1 = from_hex("01711220" + hex_repeat("00", 32));
  pos = 0;
  auto cid1 = read_cid(v1, pos);
  ASSERT_TRUE(cid1.ok());
  EXPECT_EQ(format_cid(*cid1), "bafyreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  // Same digest, different version: different CIDs.
  EXPECT_FALSE(*cid0 == *cid1);

  // A tenth varint byte contributes only its lowest bit; the text re-encodes minimally.
  const Cbor wide = from_hex("01" + hex_repeat("ff", 9) + "03" + "1200");
  // read_cid starts at pos and moves it, so it has to go back to 0 for each new buffer.
  pos = 0;
  auto cid_wide = read_cid(wide, pos);
  ASSERT_TRUE(cid_wide.ok());
  // Nine ff bytes supply 9 * 7 = 63 bits and the lowest bit of 03 supplies bit 63, which makes
  // UINT64_MAX. The second bit of 03 has no place in 64 bits and is dropped.
  EXPECT_EQ(cid_wide->codec, UINT64_MAX);
  // The leading x shows that the text is appended to what the string already holds.
  std::string text = "x";
  append_cid_text(text, *cid_wide);
  EXPECT_EQ(text, "xbah77777777777777aejaa");
}

TEST(ContentId, EqualityAndHashIgnoreUnusedDigestBytes) {
  ContentId a{};
  a.codec = 0x71;
  a.hash_code = 0x12;
  a.digest_size = 2;
  a.digest[0] = 1;
  a.digest[1] = 2;
  ContentId b = a;
  b.digest[5] = 9;  // beyond digest_size
  EXPECT_TRUE(a == b);
  // Equal CIDs must hash alike, or a hash lookup would miss them. Hashing the whole digest array
  // would break that here, since byte 5 differs while only the first two bytes count.
  EXPECT_EQ(std::hash<ContentId>{}(a), std::hash<ContentId>{}(b));
  b.digest[1] = 3;
  EXPECT_FALSE(a == b);
  // Starts again from a, so that the codec is the one difference the last check sees.
  b = a;
  b.codec = 0x55;
  EXPECT_FALSE(a == b);
}

// Gives the error text, or ok with the number of blocks. The input is a temporary and the map's
// blocks are views into it, so only the size may be read here, not the blocks' contents.
std::string car_error(const std::string& hex) {
  auto map = read_car_blocks(from_hex(hex));
  return map ? "ok " + std::to_string(map->size()) : map.error();
}

// After the header length and the header come sections, each a length varint that covers CID and
// data. Positions in the texts count from the start of the input: 00 25 plus a CID needs 2 + 37 =
// 39 bytes and has 38. With length 0x23 the section ends at 37 but its CID at 38, which shows that
// the CID is read first and compared with the section's end afterwards.
TEST(ReadCarBlocks, FailureTexts) {
  const std::string cid = "01711220" + hex_repeat("11", 32);  // 36 bytes
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "car header length varint: failed to fill whole buffer"},
      {"80", "car header length varint: failed to fill whole buffer"},
      {hex_repeat("ff", 10) + "01", "car header length varint: varint too long"},
      {"05010203", "car header: advance past end"},
      {"ffffffffffffffffff01", "car header: advance past end"},
      {"00", "ok 0"},
      {"8000", "ok 0"},  // non-minimal lengths are fine here
      {"0180", "ok 0"},  // a header of one byte, never parsed
      {"0080", "block length varint: failed to fill whole buffer"},
      {"00" + hex_repeat("ff", 10), "block length varint: varint too long"},
      {"0025" + cid, "block overruns buffer: need 39, have 38"},
      {"0000" + cid, "CID overruns block: cid ends at 38, block ends at 2"},
      {"0000", "cid parse: unexpected end of file"},
      {"0023" + cid, "CID overruns block: cid ends at 38, block ends at 37"},
      {"00020271", "cid parse: Unrecognized CID version"},
      {"0002" + std::string("1220"), "cid parse: failed to fill whole buffer"},
      {"0045" + std::string("01711241") + hex_repeat("aa", 65),
       "cid parse: Failed to parse multihash"},
      {"0024" + cid, "ok 1"},
      {"0024" + cid + "24" + cid, "ok 1"},
      {"00a001" + cid + hex_repeat("00", 124), "ok 1"},  // a two-byte section length
      {"008000", "cid parse: unexpected end of file"},   // a non-minimal one, of 0
      {"00808000", "cid parse: unexpected end of file"},
  };
  for (const auto& [hex, text] : cases)
    EXPECT_EQ(car_error(hex), text) << hex;
  // A section length near 2^64 must not wrap around into an accepted section.
  EXPECT_EQ(car_error("00" + hex_repeat("ff", 9) + "01" + cid).rfind("block overruns buffer: ", 0),
            0u);
}

TEST(ReadCarBlocks, LaterDuplicateWinsAndEmptyBlocksKept) {
  const auto a = testing::cid_v1(0xaa);
  const auto b = testing::cid_v1(0xbb);
  // The map holds views into these bytes, so they stay in a named variable for the rest of the
  // test.
  const auto bytes = testing::car({{a, from_hex("01")}, {b, {}}, {a, from_hex("0203")}});
  auto map = read_car_blocks(bytes);
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(map->size(), 2u);
  std::size_t pos = 0;
  const auto cid_a = read_cid(a, pos);
  pos = 0;
  const auto cid_b = read_cid(b, pos);
  ASSERT_NE(map->find(*cid_a), nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(map->find(*cid_a)->begin(), map->find(*cid_a)->end()),
            from_hex("0203"));
  // An empty block is found as a non-null pointer to an empty view; null is kept for a CID that is
  // not there.
  ASSERT_NE(map->find(*cid_b), nullptr);
  EXPECT_TRUE(map->find(*cid_b)->empty());
}

// Large CARs switch from scanning to a hash index; lookups and replacement must not change.
TEST(ReadCarBlocks, ManyBlocks) {
  BlockMap map;
  std::vector<ContentId> cids;
  // The index is spread over the first and last digest bytes, so some CIDs differ only at the far
  // end: 3 and 259 both begin with byte 3. A lookup that compared just the start of the digest
  // would mix them up.
  for (int i = 0; i < 500; ++i) {
    ContentId cid{};
    cid.codec = 0x71;
    cid.hash_code = 0x12;
    cid.digest_size = 32;
    cid.digest[0] = static_cast<std::uint8_t>(i);
    cid.digest[31] = static_cast<std::uint8_t>(i >> 8);
    cids.push_back(cid);
  }
  static const std::uint8_t data[2] = {1, 2};
  for (int i = 0; i < 500; ++i)
    map.insert(cids[static_cast<std::size_t>(i)], {data, 1});
  // Inserts every seventh CID again with a view of two bytes instead of one. The view's length
  // then tells a replaced entry from an original, and the total must stay at 500.
  for (int i = 0; i < 500; i += 7)
    map.insert(cids[static_cast<std::size_t>(i)], {data, 2});
  EXPECT_EQ(map.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    const auto* found = map.find(cids[static_cast<std::size_t>(i)]);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->size(), i % 7 == 0 ? 2u : 1u) << i;
  }
  // Same codec, hash and digest as a stored CID but another version, so it must not be found.
  ContentId missing = cids[3];
  missing.version = 0;
  EXPECT_EQ(map.find(missing), nullptr);
}

}  // namespace
}  // namespace tarnwell::decode
