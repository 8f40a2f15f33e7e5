// Strict DAG-CBOR record blocks to canonical JSON text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "tarnwell/decode/json_text.hpp"
#include "tarnwell/decode/record.hpp"

namespace tarnwell::decode {
namespace {

using testing::Cbor;
using testing::from_hex;

// Folds success and failure into one string so that tables can compare either with a single check.
// No JSON text starts with "error: ", so the two cannot be confused.
std::string convert(const Cbor& block) {
  auto json = record_block_to_json(block);
  if (!json) return "error: " + json.error().diagnostic();
  return *json;
}

// JSON's string escapes spelled out byte by byte, to check the block-wise writers against.
std::string quoted_by_bytes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // in the test against 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // Newline is the one control character given a short escape here. Texts checked against this
      // function must avoid tab, backspace, form feed and carriage return, which
      // append_json_string also writes in short form.
      out += "\\n";
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One text for each way a string writer can go wrong: quote, backslash, newline, the lowest and
// highest control characters, and UTF-8 sequences of 2, 3 and 4 bytes. NUL needs its length given,
// or the string would end before it. The list is static, so the returned reference stays valid.
const std::vector<std::string>& special_texts() {
  static const std::vector<std::string> specials = {
      "\"",   "\\",       "\n",           std::string("\0", 1),
      "\x1f", "\xc3\xa9", "\xe2\x98\x83", "\xf0\x9f\x98\x80"};
  return specials;
}

// One conversion: the name identifies it in a failure message, and the JSON must match exactly,
// key order and number layout included.
struct Case {
  const char* name;
  Cbor block;
  std::string json;
};

TEST(RecordToJson, ConvertsValues) {
  using namespace testing;
  const std::vector<std::uint8_t> cid = cid_v1(0xaa);
  // The zero byte comes before the CID inside a link and does not show in the link's text.
  std::vector<std::uint8_t> link = {0x00};
  link.insert(link.end(), cid.begin(), cid.end());
  const std::string link_text = "bafyreifkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvi";
  // Output keys are ordered by their raw bytes: "B" (0x42) before "a" (0x61), and "é" (first byte
  // 0xc3) after "z" (0x7a). DAG-CBOR's own order puts shorter keys first, so "subject" is stored
  // before "createdAt" and the two must change places. Blocks need not arrive in that order; any
  // order is accepted and sorted.
  const std::vector<Case> cases = {
      {"empty map", from_hex("a0"), "{}"},
      {"empty array", from_hex("80"), "[]"},
      {"top-level scalar", from_hex("17"), "23"},
      {"booleans and null", from_hex("83f4f5f6"), "[false,true,null]"},
      {"keys b then a", map({{"b", uint(1)}, {"a", uint(2)}}), R"({"a":2,"b":1})"},
      {"keys b, a, B", map({{"b", uint(1)}, {"a", uint(2)}, {"B", uint(3)}}),
       R"({"B":3,"a":2,"b":1})"},
      {"canonical length-first order re-sorted",
       map({{"$type", text("app.bsky.feed.like")},
            {"subject", map({{"cid", text("x")}, {"uri", text("at://y")}})},
            {"createdAt", text("2024")}}),
       R"({"$type":"app.bsky.feed.like","createdAt":"2024","subject":{"cid":"x","uri":"at://y"}})"},
      {"prefix keys sort shorter first", map({{"ab", uint(1)}, {"a", uint(2)}, {"abc", uint(3)}}),
       R"({"a":2,"ab":1,"abc":3})"},
      {"non-ASCII keys by raw bytes", map({{"\xc3\xa9", uint(1)}, {"z", uint(2)}}),
       "{\"z\":2,\"\xc3\xa9\":1}"},
      {"nested maps each sorted",
       array({map({{"y", map({{"d", uint(4)}, {"c", uint(3)}})}, {"x", uint(1)}})}),
       R"([{"x":1,"y":{"c":3,"d":4}}])"},
      {"$bytes and $link keys are plain keys", map({{"$link", uint(1)}, {"$bytes", uint(2)}}),
       R"({"$bytes":2,"$link":1})"},
      {"bytes 010203", bytes({1, 2, 3}), R"({"$bytes":"AQID"})"},
      {"bytes 01", bytes({1}), R"({"$bytes":"AQ=="})"},
      {"bytes 0102", bytes({1, 2}), R"({"$bytes":"AQI="})"},
      {"empty bytes", bytes({}), R"({"$bytes":""})"},
      {"link", tag(42, bytes(link)), "{\"$link\":\"" + link_text + "\"}"},
      {"link tag in two bytes", cat({from_hex("d9002a"), bytes(link)}),
       "{\"$link\":\"" + link_text + "\"}"},
      {"bytes after the CID inside a link are ignored",
       tag(42, bytes(cat({Cbor(link), from_hex("ffff")}))), "{\"$link\":\"" + link_text + "\"}"},
      {"v0 link",
       from_hex("d82a582300122000000000000000000000000000000000000000000000000000000000"
                "00000000"),
       R"({"$link":"QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"})"},
      {"largest unsigned", from_hex("1bffffffffffffffff"), "18446744073709551615"},
      {"non-minimal integer", from_hex("1b0000000000000001"), "1"},
      {"minus one", from_hex("20"), "-1"},
      {"smallest int64", from_hex("3b7fffffffffffffff"), "-9223372036854775808"},
      {"just below int64", from_hex("3b8000000000000000"), R"("-9223372036854775809")"},
      {"minus 2^64", from_hex("3bffffffffffffffff"), R"("-18446744073709551616")"},
      {"32-bit float widened", from_hex("fa3fc00000"), "1.5"},
      {"32-bit 0.1 widened exactly", from_hex("fa3dcccccd"), "0.10000000149011612"},
      {"64-bit float", from_hex("fb3ff8000000000000"), "1.5"},
      {"negative zero", from_hex("fb8000000000000000"), "-0.0"},
      {"NaN", from_hex("fb7ff8000000000000"), "null"},
      {"infinity", from_hex("fa7f800000"), "null"},
      {"string escapes", text("a\t\n\x01/\x7f\"\\\xc3\xa9"),
       "\"a\\t\\n\\u0001/\x7f\\\"\\\\\xc3\xa9\""},
      {"4-byte UTF-8", text("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    // CBOR stores a negative integer as n, meaning -1 - n. With n = 2^63 - 1 the result is the
    // smallest int64 and stays a number; with n = 2^63 it is one lower, so it is written as a
    // quoted string. A 32-bit float is widened before printing, which is why 0.1 shows the digits
    // of its 32-bit approximation. NaN and infinity have no JSON form and become null.
    EXPECT_EQ(convert(c.block), c.json) << c.name;
  }
}

// The depth budget: every value takes one level; the outermost value is depth 1.
TEST(RecordToJson, DepthBudgetOf256) {
  // Each 0x81 is an array of one element, and the integer 1 sits innermost. N arrays therefore use
  // N + 1 levels: 255 arrays reach exactly 256 and pass, while 256 arrays need 257 and fail.
  auto nested = [](int arrays) {
    Cbor block(static_cast<std::size_t>(arrays), 0x81);
    block.push_back(0x01);
    return block;
  };
  EXPECT_EQ(convert(nested(255)), std::string(255, '[') + "1" + std::string(255, ']'));
  EXPECT_EQ(convert(nested(256)), "error: DepthLimit");
  // Map keys take no level; a link is one value.
  Cbor maps;
  // Each step opens a map with a single pair and writes its key "k"; the next map is that key's
  // value.
  for (int i = 0; i < 255; ++i)
    maps.insert(maps.end(), {0xa1, 0x61, 'k'});
  // The null closes the chain as the innermost value, at level 256.
  maps.push_back(0xf6);
  EXPECT_TRUE(record_block_to_json(maps).ok());
  // 255 arrays leave one level for the link. Were the tag and the byte string inside it counted
  // separately, this would already be too deep.
  Cbor links(255, 0x81);
  const Cbor link = from_hex(
      "d82a58250001711220aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  links.insert(links.end(), link.begin(), link.end());
  EXPECT_TRUE(record_block_to_json(links).ok());
  // One more array around the same block moves the link to level 257.
  links.insert(links.begin(), 0x81);
  EXPECT_EQ(convert(links), "error: DepthLimit");
}

TEST(RecordToJson, RejectsWithTheRightError) {
  // The diagnostics are compared as whole strings, so their wording is part of what is tested. In
  // an initial byte the top three bits are the major type and the low five the length code: code
  // 31 marks an indefinite size, as in 9f, bf, 5f, 7f and ff, while 1c and 3e carry the reserved
  // codes 28 and 30. A repeated key is refused even when both of its values are equal.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "Eof"},
      {"a000", "TrailingData"},
      {"0000", "TrailingData"},
      {"a2616101616102", R"(Msg("Duplicate map key"))"},
      {"a2616101616101", R"(Msg("Duplicate map key"))"},
      {"9fff", "IndefiniteSize"},
      {"bfff", "IndefiniteSize"},
      {"5fff", "IndefiniteSize"},
      {"7fff", "IndefiniteSize"},
      {"ff", "IndefiniteSize"},
      {"1c", "Mismatch { expect_major: 0, byte: 28 }"},
      {"3e", "Mismatch { expect_major: 1, byte: 62 }"},
      {"c11a00000000", R"(TypeMismatch { name: "CBOR tag", byte: 1 })"},
      {"d9010100", R"(TypeMismatch { name: "CBOR tag", byte: 1 })"},
      {"c249010000000000000000", R"(TypeMismatch { name: "CBOR tag", byte: 2 })"},
      {"d82a01", "Unsupported { byte: 1 }"},
      {"d82a6161", "Unsupported { byte: 97 }"},
      {"d82a4100", R"(Msg("Invalid CID"))"},
      {"d82a420171", R"(Msg("Invalid CID"))"},
      {"d82a43000000",
       R"(Msg("Failed to deserialize CID: CIDv0 cannot be specified in CIDv1 format"))"},
      {"d82a420001", R"(Msg("Failed to deserialize CID: unexpected end of file"))"},
      {"d82a43000271", R"(Msg("Failed to deserialize CID: Unrecognized CID version"))"},
      {"d82a4400017112", R"(Msg("Failed to deserialize CID: Failed to parse multihash"))"},
      {"d82a", "Eof"},
      {"f7", "Unsupported { byte: 247 }"},
      {"f800", "Unsupported { byte: 248 }"},
      {"e0", "Unsupported { byte: 224 }"},
      {"f93e00", "Unsupported { byte: 249 }"},
      {"fa3fc0", "Eof"},
      {"fb3ff8", "Eof"},
      {"62c328", "InvalidUtf8"},
      {"63eda080", "InvalidUtf8"},    // surrogate
      {"62c0af", "InvalidUtf8"},      // overlong
      {"64f4908080", "InvalidUtf8"},  // above U+10FFFF
      {"a162c32800", "InvalidUtf8"},  // in a key
      {"61", "Eof"},
      {"5b7fffffffffffffff", "Eof"},  // a length claiming 2^63 fails at once
      {"9b7fffffffffffffff", "Eof"},
      {"bb7fffffffffffffff", "Eof"},
      {"19ff", "Eof"},
      // Faults are found in input order, whatever the output order of the keys.
      {"a2616262c3286161f7", "InvalidUtf8"},
      {"a3616101616102616261", R"(Msg("Duplicate map key"))"},
      {"a2616101616161", "Eof"},
  };
  // The last rows fix when a fault is reported. In a2616262c3286161f7 the bad string under "b"
  // comes first in the input, so it wins over the unsupported f7 under "a", although "a" is first
  // in the output. A repeated key is reported once its value has been read: a2616101616161 breaks
  // off inside the second value of "a" and gives Eof, while a3616101616102616261 completes that
  // value and reports the duplicate before reaching the cut-off "b".
  for (const auto& [hex, diagnostic] : cases) {
    auto json = record_block_to_json(from_hex(hex));
    ASSERT_FALSE(json.ok()) << hex << " gave " << *json;
    EXPECT_EQ(json.error().diagnostic(), diagnostic) << hex;
  }
  // The error for a non-text key is ours to choose; it must only fail.
  EXPECT_FALSE(record_block_to_json(from_hex("a10000")).ok());
}

// Maps in every key order, small and large (the large ones use a hashed duplicate check), must
// come out sorted and must report a repeated key wherever it sits.
TEST(RecordToJson, SortsAndFindsDuplicatesInAnyKeyOrder) {
  // A fixed seed makes the generator give the same numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    // The first 30 rounds use 1 to 12 keys, the other 30 use 40 to 239, so both small and large
    // maps are covered.
    const std::size_t count = round < 30 ? 1 + rng() % 12 : 40 + rng() % 200;
    std::map<std::string, unsigned> expected;
    // Four letters and lengths of 1 to 6 make many keys that share prefixes or are prefixes of
    // others. They allow 5460 different keys, far above the 239 needed, so the loop can always
    // fill the map. A key drawn twice is ignored by emplace and leaves the size as it was.
    while (expected.size() < count) {
      std::string key;
      const std::size_t length = 1 + rng() % 6;
      for (std::size_t i = 0; i < length; ++i)
        key.push_back(static_cast<char>('a' + rng() % 4));
      expected.emplace(key, static_cast<unsigned>(rng() % 1000));
    }
    // std::map keeps its keys in byte order, which is the order the output must have. The shuffled
    // copy is what gets encoded.
    std::vector<std::pair<std::string, unsigned>> order(expected.begin(), expected.end());
    std::shuffle(order.begin(), order.end(), rng);

    auto encode = [](const std::vector<std::pair<std::string, unsigned>>& pairs) {
      // The head takes its count from the list passed in, so the list with the duplicate still
      // makes a complete block and can fail only for the repeated key.
      Cbor block = testing::head(5, pairs.size());
      for (const auto& [key, value] : pairs) {
        const Cbor k = testing::text(key);
        const Cbor v = testing::uint(value);
        block.insert(block.end(), k.begin(), k.end());
        block.insert(block.end(), v.begin(), v.end());
      }
      return block;
    };
    std::string json = "{";
    for (const auto& [key, value] : expected) {
      // A length above 1 means a pair already follows the opening brace, so a comma is due.
      if (json.size() > 1) json += ",";
      json += "\"" + key + "\":" + std::to_string(value);
    }
    json += "}";
    EXPECT_EQ(convert(encode(order)), json) << "round " << round;

    auto with_duplicate = order;
    // The copy goes last while its first occurrence lies at a random place, so the check has to
    // remember every key it has seen, not just the previous one.
    with_duplicate.push_back(order[rng() % order.size()]);
    EXPECT_EQ(convert(encode(with_duplicate)), R"(error: Msg("Duplicate map key"))")
        << "round " << round;
  }
}

// Maps whose keys share a count, lengths and first bytes look alike to the writer, which remembers
// the order it found for one such map: every arrangement of the same keys, one after another,
// must still come out in byte order.
TEST(RecordToJson, SortsMapsThatLookAlikeInEveryArrangement) {
  // The list has to start sorted: next_permutation returns false on coming back to sorted order,
  // so any other start would skip arrangements. Four keys give 24 of them.
  std::vector<std::string> keys = {"ba", "bb", "bc", "bd"};
  do {
    Cbor block = testing::head(5, keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Cbor k = testing::text(keys[i]);
      // The value follows from the key's second letter, "ba" giving 0 and "bd" giving 3. A
      // remembered order applied to the wrong arrangement would therefore show up as values under
      // the wrong keys as well as keys out of place.
      const Cbor v = testing::uint(keys[i][1] - 'a');
      block.insert(block.end(), k.begin(), k.end());
      block.insert(block.end(), v.begin(), v.end());
    }
    std::string arrangement;
    for (const std::string& key : keys)
      arrangement += key + " ";
    EXPECT_EQ(convert(block), R"({"ba":0,"bb":1,"bc":2,"bd":3})") << arrangement;
  } while (std::next_permutation(keys.begin(), keys.end()));
}

// Strings are copied 16 bytes at a time where the block has bytes to spare after them; every
// special byte must be found wherever it falls in such a chunk.
// Each special byte at every offset of texts up to 40 bytes, with the text in the middle of the
// block and at its very end (where the writer may not read a whole block past it).
TEST(RecordToJson, StringsAtEveryOffset) {
  // Lengths up to 40 span two full 16-byte chunks and part of a third, so a special byte falls at
  // the start, inside and at the end of a chunk, and in the shorter rest.
  for (std::size_t length = 0; length <= 40; ++length) {
    // The upper bound is included, which puts the special text after the last "x" as well.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : special_texts()) {
        std::string text(length, 'x');
        text.insert(at, special);
        // With 20, more than a whole chunk follows the text in the block; with 0, the text ends
        // the block. The two cases lead the writer through its different ways of copying.
        for (const int filler : {20, 0}) {
          Cbor block = testing::head(4, 1 + filler);
          const Cbor item = testing::text(text);
          block.insert(block.end(), item.begin(), item.end());
          // Each 0x00 byte is the integer 0, hence the ",0" added to the expected text for every
          // filler byte.
          block.insert(block.end(), filler, 0x00);
          std::string expected = "[" + quoted_by_bytes(text);
          for (int i = 0; i < filler; ++i)
            expected += ",0";
          expected += "]";
          ASSERT_EQ(convert(block), expected) << length << " " << at << " " << filler;
        }
      }
      std::string broken(length, 'x');
      // 0xc3 opens a two-byte sequence, but "(" is not a continuation byte, so the string is
      // invalid wherever the pair lands, even across a chunk edge.
      broken.insert(at, "\xc3(");
      for (const bool last : {false, true}) {
        // The count has to match what follows: the broken string alone, or the broken string and a
        // valid one of 20 bytes that leaves room for reading in chunks.
        Cbor block = testing::head(4, last ? 1 : 2);
        const Cbor item = testing::text(broken);
        block.insert(block.end(), item.begin(), item.end());
        const Cbor filler = testing::text(std::string(20, 'y'));
        if (!last) block.insert(block.end(), filler.begin(), filler.end());
        ASSERT_EQ(convert(block), "error: InvalidUtf8") << length << " " << at << " " << last;
      }
    }
  }
}

TEST(DecodeRecord, TreeMatchesTheDirectConversion) {
  using testing::map;
  using testing::uint;
  // The keys are given as b, a, c, B so that the tree has to sort them. The link's CID is version
  // 1 with codec 0x55 and a digest of length zero, which is accepted.
  const Cbor block = map({{"b", testing::array({from_hex("3bffffffffffffffff"), from_hex("f5")})},
                          {"a", testing::bytes({1, 2})},
                          {"c", testing::tag(42, testing::bytes(from_hex("0001551200")))},
                          {"B", from_hex("fa3fc00000")}});
  auto value = decode_record(block);
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value->kind, RecordValue::Kind::Map);
  // keys and items run in parallel, so after sorting, items[0] belongs to "B", items[1] to "a",
  // items[2] to "b" and items[3] to "c".
  EXPECT_EQ(value->keys, (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(value->items[0].number, 1.5);
  EXPECT_EQ(value->items[1].bytes, (std::vector<std::uint8_t>{1, 2}));
  const RecordValue& list = value->items[2];
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_TRUE(list.items[0].negative);
  // magnitude holds CBOR's stored n, for a value of -1 - n. Here the value is -2^64, whose
  // absolute value would not fit in 64 bits, while n does.
  EXPECT_EQ(list.items[0].magnitude, UINT64_MAX);
  EXPECT_EQ(value->items[3].kind, RecordValue::Kind::Link);
  EXPECT_EQ(value->items[3].link.codec, 0x55u);
  // Going through the tree and converting directly must give the same text, including the quoted
  // form of the large negative integer.
  EXPECT_EQ(record_to_json(*value), *record_block_to_json(block));

  auto duplicate = decode_record(from_hex("a2616101616102"));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().diagnostic(), R"(Msg("Duplicate map key"))");
}

TEST(JsonText, DoubleLayout) {
  // Whole numbers keep a ".0", so they still read as floats. Plain digits are used up to 1e15 and
  // down to 1e-5; 1e16 and 1e-6 switch to an exponent, which has a plus sign when positive.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already rounds
  // to ...992.
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.234e33, "1.234e+33"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {9007199254740993.0, "9007199254740992.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_json_double(out, value);
    EXPECT_EQ(out, text) << text;
  }
}

TEST(JsonText, StringEscapes) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", R"("")"},
      {"plain text that is longer than eight bytes",
       R"("plain text that is longer than eight bytes")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x98\x83", "\"caf\xc3\xa9 \xe2\x98\x83\""},
      {"01234567\"89abcdef\\", R"("01234567\"89abcdef\\")"},
  };
  for (const auto& [input, text] : cases) {
    std::string out;
    append_json_string(out, input);
    EXPECT_EQ(out, text);
  }
  // Bytes from 0x80 up pass unchecked here; everything else as in records.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : special_texts()) {
        std::string input(length, 'x');
        input.insert(at, special);
        std::string out;
        append_json_string(out, input);
        ASSERT_EQ(out, quoted_by_bytes(input)) << length << " " << at;
      }
    }
  }
}

TEST(JsonText, Integers) {
  std::string out;
  // The smallest int64 has no positive counterpart in its type, so a writer that simply negated it
  // would overflow. All three numbers go into one string, which also shows that these functions
  // append and do not replace.
  append_json_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_json_int(out, 0);
  out += ' ';
  append_json_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 18446744073709551615");
}

TEST(Base64, PaddedStandardAlphabet) {
  // Three bytes make four characters, so a remainder of one byte ends in "==", two bytes in "=",
  // and none in no padding; the 10-byte row leaves one over. The bytes fb ff bf split into 62, 63,
  // 62, 63, which reach the last two characters of the alphabet.
  const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> cases = {
      {{}, ""},
      {{0x01}, "AQ=="},
      {{0x01, 0x02}, "AQI="},
      {{0x01, 0x02, 0x03}, "AQID"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{'y', 'e', 's', ' ', 'm', 'a', 'n', 'i', ' ', '!'}, "eWVzIG1hbmkgIQ=="},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(encode_base64_padded(bytes), text);
}

TEST(DagCborError, DiagnosticText) {
  using Kind = DagCborError::Kind;
  // Sets the kind and leaves every other field at its default. The errors that print more have
  // those fields filled in afterwards.
  auto make = [](Kind kind) {
    DagCborError e;
    e.kind = kind;
    return e;
  };
  DagCborError msg = make(Kind::Msg);
  // The quotes and the newline check that the message is escaped when it is printed between
  // quotes.
  msg.msg = "say \"hi\"\n";
  DagCborError type = make(Kind::TypeMismatch);
  type.name = "CBOR tag";
  type.byte = 1;
  DagCborError length = make(Kind::RequireLength);
  length.name = "cid";
  length.expect = 2;
  length.value = 3;
  DagCborError mismatch = make(Kind::Mismatch);
  mismatch.expect_major = 1;
  mismatch.byte = 60;
  // A kind with no details prints as its bare name. The others list just the fields that belong to
  // them, so the byte set for a mismatch appears there without a name, and in a type mismatch
  // beside one.
  const std::vector<std::pair<DagCborError, const char*>> cases = {
      {msg, R"(Msg("say \"hi\"\n"))"},
      {make(Kind::Read), "Read"},
      {make(Kind::Eof), "Eof"},
      {mismatch, "Mismatch { expect_major: 1, byte: 60 }"},
      {type, R"(TypeMismatch { name: "CBOR tag", byte: 1 })"},
      {make(Kind::CastOverflow), "CastOverflow"},
      {length, R"(RequireLength { name: "cid", expect: 2, value: 3 })"},
      {make(Kind::InvalidUtf8), "InvalidUtf8"},
      {make(Kind::DepthLimit), "DepthLimit"},
      {make(Kind::TrailingData), "TrailingData"},
      {make(Kind::IndefiniteSize), "IndefiniteSize"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.diagnostic(), text);
}

}  // namespace
}  // namespace tarnwell::decode
