// Upstream `time` texts into microseconds since the epoch.

#include "tarnwell/decode/rfc3339.hpp"

#include <gtest/gtest.h>

namespace tarnwell::decode {
namespace {

TEST(Rfc3339, ParsesToUtcMicroseconds) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.0000019Z", 1000001},  // digits below a microsecond are dropped
      {"1970-01-01t00:00:01.5z", 1500000},
      {"1970-01-01 00:00:01.123456789012Z", 1123456},
      {"1970-01-01T01:00:00+01:00", 0},  // the offset is applied
      {"1969-12-31T19:00:00-05:00", 0},
      {"1970-01-01T00:00:00-00:00", 0},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2025-02-06T01:05:06.528Z", 1738803906528000},
      {"2000-02-29T12:00:00Z", 951825600000000},   // leap day
      {"2016-12-31T23:59:60Z", 1483228800000000},  // leap second: the next minute's start
      {"0001-01-01T00:00:00Z", -62135596800000000},
      {"9999-12-31T23:59:59.999999+23:59", 253402214459999999},
  };
  for (const auto& [text, micros] : cases) {
    EXPECT_EQ(parse_rfc3339_us(text), micros) << text;
  }
}

TEST(Rfc3339, RejectsAnythingElse) {
  const char* const cases[] = {
      "",
      "2025-02-06",
      "2025-02-06T01:05:06",   // no zone
      "2025-02-06T01:05Z",     // no seconds
      "2025-02-06X01:05:06Z",  // bad separator
      "25-02-06T01:05:06Z",    // two-digit year
      "2025-2-06T01:05:06Z",   // one-digit month
      "2025-13-06T01:05:06Z",
      "2025-02-29T01:05:06Z",  // not a leap year
      "2025-04-31T01:05:06Z",
      "2025-02-00T01:05:06Z",
      "2025-02-06T24:00:00Z",
      "2025-02-06T01:60:00Z",
      "2025-02-06T01:05:61Z",
      "2025-02-06T01:05:06.Z",     // a dot without digits
      "2025-02-06T01:05:06+0100",  // offset without colon
      "2025-02-06T01:05:06+01",
      "2025-02-06T01:05:06+24:00",
      "2025-02-06T01:05:06Z ",  // trailing text
      "2025-02-06T01:05:06ZZ",
      "+2025-02-06T01:05:06Z",
      "２０２５-02-06T01:05:06Z",  // non-ASCII digits
      // The millisecond UTC shape that relays send, with one field wrong.
      "2025-13-06T01:05:06.528Z",
      "2025-02-29T01:05:06.528Z",
      "2025-02-06T24:05:06.528Z",
      "2025-02-06T01:05:06.5a8Z",
      "2025-02-06T01:05:06.52/Z",
      "20x5-02-06T01:05:06.528Z",
  };
  for (const char* text : cases)
    EXPECT_EQ(parse_rfc3339_us(text), std::nullopt) << text;
}

// Relays send a run of texts within one second; the parser reuses that second's date and clock,
// so the milliseconds of each repeat must still be read and checked.
TEST(Rfc3339, RepeatsOfOneSecondReadTheirOwnMilliseconds) {
  const std::pair<const char*, std::optional<std::int64_t>> run[] = {
      {"2025-02-06T01:05:06.528Z", 1738803906528000},
      {"2025-02-06T01:05:06.529Z", 1738803906529000},
      {"2025-02-06T01:05:06.5a8Z", std::nullopt},
      {"2025-02-06T01:05:06.52/Z", std::nullopt},
      {"2025-02-06T01:05:06.530+", std::nullopt},
      {"2025-02-06T01:05:06.000Z", 1738803906000000},
      {"2025-02-06T01:05:07.001Z", 1738803907001000},
      {"2025-02-06T01:05:06.999Z", 1738803906999000},
      {"2025-02-29T01:05:06.528Z", std::nullopt},
  };
  for (const auto& [text, micros] : run) {
    EXPECT_EQ(parse_rfc3339_us(text), micros) << text;
  }
}

}  // namespace
}  // namespace tarnwell::decode
