// Journal keys sort in arrival order; values round-trip, and damaged ones are refused, not read
// past their end.

#include "tarnwell/journal/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarnwell::journal {
namespace {

TEST(JournalRecord, KeysSortAsTheirSequenceNumbers) {
  // The values sit around byte boundaries, where a wrong byte order shows. With the low byte
  // first, 255 would start with 0xff and sort after 256, which would start with 0x00.
  const std::uint64_t seqs[] = {0, 1, 255, 256, 65535, 1ull << 40, ~0ull};
  std::vector<std::string> keys;
  for (const std::uint64_t seq : seqs) {
    const auto key = encode_key(seq);
    keys.emplace_back(key.data(), key.size());
    EXPECT_EQ(decode_key(keys.back()), seq);
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Seven characters are one short of a 64-bit number, so the key is refused instead of being read
  // as a smaller one.
  EXPECT_EQ(decode_key("1234567"), std::nullopt);
}

TEST(JournalRecord, ValuesRoundTrip) {
  // Covers negative and extreme numbers as well as empty strings. With all three strings empty,
  // the value must still decode from its header alone.
  const RecordView records[] = {
      {decode::EventKind::Commit, 1700000000000000, 8412000000, "did:plc:abc", "app.bsky.feed.post",
       R"({"did":"did:plc:abc"})"},
      {decode::EventKind::Identity, 0, -1, "did:web:example.com", "", "{}"},
      {decode::EventKind::Account, INT64_MIN, INT64_MAX, "", "", ""},
  };
  for (const RecordView& record : records) {
    std::string value;
    encode_value(record, value);
    auto back = decode_value(value);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(back->kind, record.kind);
    EXPECT_EQ(back->time_us, record.time_us);
    EXPECT_EQ(back->relay_seq, record.relay_seq);
    EXPECT_EQ(back->did, record.did);
    EXPECT_EQ(back->collection, record.collection);
    EXPECT_EQ(back->payload, record.payload);
  }
}

TEST(JournalRecord, DamagedValuesAreRefused) {
  std::string good;
  encode_value({decode::EventKind::Commit, 5, 6, "did:plc:x", "a.b", "{}"}, good);
  struct Case {
    std::string value;
    RecordError error;
  };
  // Each copy damages one header byte and leaves the rest valid, so the expected error can come
  // from that byte alone.
  std::string version = good;
  version[0] = 2;
  std::string kind = good;
  kind[1] = 3;
  std::string lengths = good;
  lengths[2] = static_cast<char>(0xff);  // a DID longer than the record
  // Cutting inside the header gives Truncated, but cutting after it gives LengthsTooLong. The good
  // record carries 9 + 3 + 2 = 14 bytes of text; with 5 left, the header is whole and its lengths
  // claim more than is there.
  const Case cases[] = {
      {"", RecordError::Truncated},
      {good.substr(0, kRecordHeaderSize - 1), RecordError::Truncated},
      {version, RecordError::UnknownVersion},
      {kind, RecordError::UnknownKind},
      {lengths, RecordError::LengthsTooLong},
      {good.substr(0, kRecordHeaderSize + 5), RecordError::LengthsTooLong},
  };
  for (const Case& c : cases) {
    auto decoded = decode_value(c.value);
    ASSERT_FALSE(decoded) << c.value.size();
    EXPECT_EQ(decoded.error(), c.error) << to_string(decoded.error());
  }
}

}  // namespace
}  // namespace tarnwell::journal
