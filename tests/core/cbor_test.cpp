// The general CBOR reader: what it accepts, how it fails, and the lazy views over accepted items.

#include "tarnwell/decode/cbor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cbor_builder.hpp"

namespace tarnwell::decode::cbor {
namespace {

using testing::Cbor;
using testing::from_hex;

// Reads one item with the default base offset and no key capture. Items refer back to the bytes
// they were read from, so a test that looks inside an accepted item keeps its input in a named
// variable, while one that needs just the error text may pass a temporary.
Result<Item, std::string> read(const Cbor& bytes) {
  return read_item(Bytes(bytes));
}

// size is the number of bytes the item takes up, checked through raw(). For the chunked byte
// string that is 1 for the opening head, 3 + 2 + 1 for the chunks and 1 for the closing break, 8
// in total.
TEST(CborReader, AcceptsWellFormedItemsAndStopsAfterThem) {
  struct Case {
    const char* hex;
    std::size_t size;
    Type type;
  };
  const Case cases[] = {
      {"00", 1, Type::Unsigned},
      {"1800", 2, Type::Unsigned},  // non-minimal arguments are well-formed
      {"1bffffffffffffffff", 9, Type::Unsigned},
      {"3bffffffffffffffff", 9, Type::Negative},
      {"40", 1, Type::Bytes},
      {"5f 420102 4103 40 ff", 8, Type::Bytes},
      {"7f61616262 62ff", 7, Type::Text},
      {"9f0102ff", 4, Type::Array},
      {"bf6161 01ff", 5, Type::Map},
      {"a2 01 02 01 03", 5, Type::Map},  // duplicate, non-text keys are fine here
      {"c1 1a514b67b0", 6, Type::Tag},
      {"f4", 1, Type::False},
      {"f5", 1, Type::True},
      {"f6", 1, Type::Null},
      {"f7", 1, Type::Undefined},
      {"f93e00", 3, Type::Float},
      {"fa3fc00000", 5, Type::Float},
      {"fb3ff8000000000000", 9, Type::Float},
      {"0000", 1, Type::Unsigned},  // the rest is left to the caller
  };
  for (const Case& c : cases) {
    const Cbor input = from_hex(c.hex);
    auto item = read(input);
    ASSERT_TRUE(item.ok()) << c.hex << ": " << item.error();
    EXPECT_EQ(item->raw().size(), c.size) << c.hex;
    EXPECT_EQ(item->type(), c.type) << c.hex;
  }
}

// The offset depends on the kind of failure. Input that runs out is reported at its end, where the
// next byte was needed: 82 01 18 fails at 3. Other faults are reported at the head of the item
// that caused them, which for a nested item or chunk is not 0.
TEST(CborReader, RejectsMalformedItemsWithTheirPosition) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // Element counts are compared with the bytes left before elements are read, because an element
  // takes at least one byte and a pair at least two. So 82 01 is refused at the array head, as is
  // a1 00 with one byte for a pair. 82 01 18 and a1 00 18 pass that check and fail later, inside
  // their last integer.
  const Case cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"18", "unexpected end of input at offset 1"},
      {"82 01", "array of 2 elements exceeds the 1 bytes remaining at offset 0"},
      {"82 01 18", "unexpected end of input at offset 3"},
      {"1c", "reserved additional information 28 at offset 0"},
      {"f9 00", "unexpected end of input at offset 2"},
      {"fe", "reserved additional information 30 at offset 0"},
      {"1f", "indefinite-length unsigned integer at offset 0"},
      {"df 00", "indefinite-length tag at offset 0"},
      {"ff", "unexpected break at offset 0"},
      {"81 ff", "unexpected break at offset 1"},
      {"bf 6161 ff", "unexpected break at offset 3"},  // a key without its value
      {"9f 01", "unexpected end of input at offset 2"},
      {"5f 6161 ff",
       "chunk of an indefinite byte string is not a definite byte string at offset 1"},
      {"7f 7f6161ff ff",
       "chunk of an indefinite text string is not a definite text string at offset 1"},
      {"62 c328", "invalid UTF-8 in text string at offset 0"},
      // A character may not be split across the chunks of a text string.
      {"7f 61c3 61a9 ff", "invalid UTF-8 in text string at offset 1"},
      {"f0", "unsupported simple value 16 at offset 0"},
      {"f8 10", "two-byte simple value below 32 at offset 0"},
      {"f8 20", "unsupported simple value 32 at offset 0"},
      {"a1 00", "map of 1 pairs exceeds the 1 bytes remaining at offset 0"},
      {"a1 00 18", "unexpected end of input at offset 3"},
  };
  for (const Case& c : cases) {
    auto item = read(from_hex(c.hex));
    ASSERT_FALSE(item.ok()) << c.hex;
    EXPECT_EQ(item.error(), c.error) << c.hex;
  }
}

// A declared length must be refused from the head alone, without reserving memory or looping over
// it. The values sit where careless arithmetic goes wrong: adding a position to 2^64 - 1 wraps,
// and doubling 2^63 pairs to count their items gives 0 in 64 bits.
TEST(CborReader, HugeLengthsFailAtOnceAgainstTheBytesThatRemain) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // The bytes remaining are counted after the head that declares the length. In the last case the
  // chunk head starts at offset 1 and takes nine bytes, which leaves just the final ff, hence 1
  // byte remaining.
  const Case cases[] = {
      {"5b7fffffffffffffff 00",
       "byte string of 9223372036854775807 bytes exceeds the 1 bytes remaining at offset 0"},
      {"7bffffffffffffffff",
       "text string of 18446744073709551615 bytes exceeds the 0 bytes remaining at offset 0"},
      {"9b8000000000000000 0000",
       "array of 9223372036854775808 elements exceeds the 2 bytes remaining at offset 0"},
      {"bb8000000000000000 0000",
       "map of 9223372036854775808 pairs exceeds the 2 bytes remaining at offset 0"},
      {"82 00 9b8000000000000000",
       "array of 9223372036854775808 elements exceeds the 0 bytes remaining at offset 2"},
      {"5f 5b7fffffffffffffff ff",
       "byte string of 9223372036854775807 bytes exceeds the 1 bytes remaining at offset 1"},
  };
  for (const Case& c : cases) {
    auto item = read(from_hex(c.hex));
    ASSERT_FALSE(item.ok()) << c.hex;
    EXPECT_EQ(item.error(), c.error) << c.hex;
  }
}

// The second argument is the position of these bytes within a larger message and is added to
// reported offsets. The input ends after 3 bytes, so the failure is at 40 + 3 = 43.
TEST(CborReader, FailureOffsetsCountFromTheEnclosingMessage) {
  auto item = read_item(Bytes(from_hex("82 01 18")), 40);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error(), "unexpected end of input at offset 43");
}

// Repeats the container byte and closes with the integer 0 as the innermost item: nested(2, 0x81)
// is 81 81 00, or [[0]]. It works for containers whose head is one byte and which hold exactly one
// item.
Cbor nested(int levels, std::uint8_t container) {
  Cbor out(levels, container);
  out.push_back(0x00);
  return out;
}

// The limit is inclusive: MAX_NESTING containers around an integer are accepted, since the integer
// itself adds no level, and one more container is refused. The expected texts spell out 256, so
// they have to change together with the constant.
TEST(CborReader, NestingLimitCountsArraysMapsAndTags) {
  // 0x81: one-element array; 0xc1: tag 1; 0xbf: indefinite map whose key is the next level.
  for (std::uint8_t container : {std::uint8_t{0x81}, std::uint8_t{0xc1}}) {
    EXPECT_TRUE(read(nested(MAX_NESTING, container)).ok()) << int{container};
    // Heads are one byte each here, so the 257th container, the first one too many, starts at
    // offset 256.
    auto deep = read(nested(MAX_NESTING + 1, container));
    ASSERT_FALSE(deep.ok()) << int{container};
    EXPECT_EQ(deep.error(), "nesting deeper than 256 levels at offset 256");
  }
  Cbor maps;
  // Each level is a map of one pair with key 0, whose value is the next level. That makes two
  // bytes per level, so the 257th map starts at offset 2 * 256 = 512.
  for (int i = 0; i < MAX_NESTING + 1; ++i)
    maps.insert(maps.end(), {0xa1, 0x00});
  maps.push_back(0x00);
  auto deep_maps = read(maps);
  ASSERT_FALSE(deep_maps.ok());
  EXPECT_EQ(deep_maps.error(), "nesting deeper than 256 levels at offset 512");
}

// A negative CBOR integer is stored as an unsigned argument n and means -1 - n, so both signs
// reach beyond int64. With n = 2^63 - 1 the value is exactly INT64_MIN; with n = 2^63 it is one
// too low and int64() gives nullopt instead of wrapping.
TEST(CborItem, IntegersKeepTheFullRangeAndFitSigned64OnlyWhenTheyCan) {
  struct Case {
    const char* hex;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"00", 0},
      {"20", -1},
      {"1b7fffffffffffffff", INT64_MAX},
      {"3b7fffffffffffffff", INT64_MIN},
      {"1b8000000000000000", std::nullopt},  // 2^63
      {"3b8000000000000000", std::nullopt},  // -2^63 - 1
      {"3bffffffffffffffff", std::nullopt},  // -2^64
      {"f93c00", std::nullopt},              // 1.0 is not an integer
      {"6131", std::nullopt},                // nor is "1"
      {"c2 41 01", std::nullopt},            // a tagged integer stays a tag
  };
  for (const Case& c : cases) {
    const Cbor input = from_hex(c.hex);
    auto item = read(input);
    ASSERT_TRUE(item.ok()) << c.hex;
    EXPECT_EQ(item->int64(), c.value) << c.hex;
  }
  // argument() still gives access to what int64() has to refuse. It returns the raw n from the
  // head, not the value -1 - n, so the caller must look at the type to know the sign.
  const Cbor min = from_hex("3bffffffffffffffff");
  EXPECT_EQ(read(min)->argument(), UINT64_MAX);
}

// Half, single and double precision all come back as double. The exact comparison is sound because
// widening loses nothing: f90001 is the smallest half-precision subnormal, 2^-24, which a double
// holds exactly.
TEST(CborItem, FloatsOfEveryWidth) {
  const std::pair<const char*, double> cases[] = {
      {"f93e00", 1.5},     {"f90001", 5.960464477539063e-8}, {"f9c400", -4.0},
      {"fa3fc00000", 1.5}, {"fb3ff8000000000000", 1.5},      {"f97c00", INFINITY},
  };
  for (const auto& [hex, value] : cases) {
    const Cbor input = from_hex(hex);
    EXPECT_EQ(read(input)->float_value(), value) << hex;
  }
  // NaN compares unequal even to itself, so it can't be a row in the table above.
  const Cbor nan = from_hex("f97e00");
  EXPECT_TRUE(std::isnan(read(nan)->float_value()));
}

// Scratch is needed only where the text is not contiguous in the input. A definite string comes
// back as a view straight into the input, one byte past its start because the head 63 takes one
// byte, and scratch stays untouched.
TEST(CborItem, StringsAreViewsUnlessChunked) {
  const Cbor definite = from_hex("63616263");
  auto item = read(definite);
  std::string scratch;
  const std::string_view view = item->text(scratch);
  EXPECT_EQ(view, "abc");
  EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(definite.data() + 1));
  EXPECT_TRUE(scratch.empty());

  // The empty chunk 60 in the middle must add nothing and must not end the string early.
  const Cbor chunked = from_hex("7f 6161 60 626263 ff");
  auto joined = read(chunked);
  EXPECT_EQ(joined->text(scratch), "abc");
  EXPECT_TRUE(joined->text_equals("abc"));
  // text_equals compares across chunk borders without a scratch buffer. These values catch a
  // comparison that stops too early on either side: a proper prefix, a longer text, a difference
  // in the last byte, and the empty text.
  for (const char* other : {"ab", "abcd", "abd", ""})
    EXPECT_FALSE(joined->text_equals(other));

  const Cbor chunked_bytes = from_hex("5f 4101 40 420203 ff");
  // The item is a temporary that ends with this statement. The joined bytes lie in scratch, so
  // content can be read afterwards, until scratch is next changed.
  const Bytes content = read(chunked_bytes)->bytes(scratch);
  EXPECT_EQ(std::vector<std::uint8_t>(content.begin(), content.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(CborMap, KeepsInputOrderAndDuplicatesAndFindsTheFirstTextKey) {
  // {1: "int key", "op": 1, "op": 2, h'6f70': 3, "t": "x"} with one chunked "t" key first,
  // as a definite and as an indefinite map.
  const Cbor pairs = testing::cat(
      {testing::uint(1), testing::text("int key"), from_hex("7f 6174 ff"), testing::text("chunked"),
       testing::text("op"), testing::uint(1), testing::text("op"), testing::uint(2),
       testing::bytes({'o', 'p'}), testing::uint(3), testing::text("t"), testing::text("x")});
  // Major type 5 with a count of 6 is the definite form and bf ... ff the indefinite one. Both
  // wrap the same six pairs, so the expectations below must hold without regard to how the map
  // ends.
  for (const Cbor& input : {testing::cat({testing::head(5, 6), pairs}),
                            testing::cat({from_hex("bf"), pairs, from_hex("ff")})}) {
    auto item = read(input);
    ASSERT_TRUE(item.ok()) << item.error();
    const MapView map = item->map();

    std::vector<std::string> keys;
    std::string scratch;
    for (const Pair& pair : map) {
      // The text is copied into a string because scratch is reused for the next key. Keys that are
      // not text become a question mark, which also covers the byte string spelling op.
      keys.push_back(pair.key.is(Type::Text) ? std::string(pair.key.text(scratch)) : "?");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"?", "t", "op", "op", "?", "t"}));

    // Duplicates resolve to the first match, so op gives 1 and not 2, and the chunked t key wins
    // over the plain one that follows. A key must match whole: o is only a prefix of op.
    EXPECT_EQ(map.find("op")->int64(), 1);
    EXPECT_EQ(map.find("t")->text(scratch), "chunked");
    EXPECT_FALSE(map.find("o").has_value());

    static constexpr std::string_view kKeys[] = {"t", "missing", "op"};
    std::optional<Item> found[3];
    // Results go by position: found[i] belongs to kKeys[i], whatever order the keys have in the
    // map. A key that is absent leaves its slot empty.
    map.find_all(kKeys, found);
    EXPECT_EQ(found[0]->text(scratch), "chunked");
    EXPECT_FALSE(found[1].has_value());
    EXPECT_EQ(found[2]->int64(), 1);
  }
}

// The nested array 81 02 counts as one element. A walk that failed to step over its contents would
// report the inner 2 as an element of its own.
TEST(CborArray, WalksDefiniteAndIndefiniteElements) {
  for (const char* hex : {"83 01 8102 03", "9f 01 8102 03 ff"}) {
    const Cbor input = from_hex(hex);
    std::vector<Type> types;
    for (const Item& element : read(input)->array())
      types.push_back(element.type());
    EXPECT_EQ(types, (std::vector<Type>{Type::Unsigned, Type::Array, Type::Unsigned})) << hex;
  }
  // d8 2a is a two-byte head for tag 42 and 41 00 a byte string holding one zero byte. The tag and
  // its content are separate items, and tagged() gives the inner one.
  const Cbor tagged = from_hex("d82a 4100");
  auto tag = read(tagged);
  EXPECT_EQ(tag->tag_number(), 42u);
  EXPECT_EQ(tag->tagged().type(), Type::Bytes);
}

// Rejected forms include ones that decode to a number but may not be used. Both c0 af and e0 80 af
// would give 0x2f, a plain slash, in too many bytes; ed a0 80 would be the surrogate U+D800; f4 90
// 80 80 would be U+110000, one past the last code point.
TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain ascii that is longer than eight bytes", true},
      {"\xc3\xa9", true},               // é
      {"\xe2\x82\xac", true},           // €
      {"\xf0\x9f\x91\x8d", true},       // 👍
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\x80", false},                  // lone continuation
      {"abcdefgh\xc3", false},          // truncated after an ASCII run
      {"\xe2\x82", false},              // truncated
      {"\xe2\x28\xa1", false},          // bad continuation
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

}  // namespace
}  // namespace tarnwell::decode::cbor

namespace tarnwell::decode::cbor {
namespace {

TEST(CborReader, CapturesTheFirstValueOfEachKeyOfTheTopMap) {
  using namespace tarnwell::testing;
  // Keys: a duplicate, a chunked text, one longer than a word, a byte string that looks like a
  // key, and a nested map whose keys must not count.
  const Cbor input = cat({head(5, 7), text("seq"), uint(1), text("seq"), uint(2),
                          from_hex("7f 6174 6169 626d65 ff"), text("chunked"),
                          text("a_long_key_name"), uint(3), bytes({'o', 'p', 's'}), uint(4),
                          text("inner"), map({{"ops", uint(5)}}), text("last"), kTrue});
  // Slot i of values belongs to key i here, so the two arrays must have the same length. The last
  // key is missing from the map on purpose.
  static constexpr std::string_view kKeys[] = {"seq", "time", "a_long_key_name",
                                               "ops", "last", "absent"};
  std::optional<Item> values[6];
  values[5] = read(from_hex("00")).value();  // stale values are cleared
  static constexpr CaptureKeys kCapture{kKeys};
  // Capture happens while the item is being read, so no second walk over the map is needed. The 0
  // is the base offset, given only to reach the third argument.
  auto item = read_item(Bytes(input), 0, {&kCapture, values});
  ASSERT_TRUE(item.ok()) << item.error();
  std::string scratch;
  EXPECT_EQ(values[0]->int64(), 1);
  EXPECT_EQ(values[1]->text(scratch), "chunked");
  EXPECT_EQ(values[2]->int64(), 3);
  // ops occurs twice in the input, once as a byte string and once inside the nested map. Neither
  // is a text key of the top map, so the slot stays empty.
  EXPECT_FALSE(values[3].has_value());
  EXPECT_TRUE(values[4]->is_true());
  EXPECT_FALSE(values[5].has_value());

  // Not a map: nothing is captured.
  const Cbor array = testing::array({text("seq"), uint(1)});
  // The array holds what looks like a key and its value, seq and 1, yet must not be taken for a
  // pair. The slots still hold results of the previous read, so this also shows that they are
  // cleared when the item is no map.
  ASSERT_TRUE(read_item(Bytes(array), 0, {&kCapture, values}).ok());
  for (const auto& value : values)
    EXPECT_FALSE(value.has_value());
}

}  // namespace
}  // namespace tarnwell::decode::cbor
