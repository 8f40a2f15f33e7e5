/*
 * Turns an RFC 3339 timestamp into microseconds since the Unix epoch, or nothing when the text is
 * malformed or out of range. Three readers are tried in turn: a per-thread cache of the last
 * second seen, a fixed-position reader for 24-character millisecond UTC text, and a general reader
 * for other shapes. The last two leave date and clock ranges to one shared conversion step, and
 * the cache is filled only from text that passed it.
 */
#include "tarnwell/decode/rfc3339.hpp"

#include <cstring>

namespace tarnwell::decode {

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, int count, int& value) {
  // Callers move pos only past characters that exist, so it never exceeds the size and this
  // unsigned subtraction cannot wrap.
  if (text.size() - pos < static_cast<std::size_t>(count)) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March so that the leap day falls at the end, which keeps the month
  // formula free of leap cases. For 2024-01-02 the year becomes 2023: era 5, year of era 23, day
  // of year 307, day of era 8707, and 5 * 146097 + 8707 - 719468 = 19724.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 counts as year -1, giving era -1 and year of era 399.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

struct DateTime {
  int year, month, day, hour, minute, second;
  std::int64_t micros = 0;
  std::int64_t offset_seconds = 0;
};

std::optional<std::int64_t> to_unix_micros(const DateTime& t) {
  // The month is tested first because days_in_month indexes its table with month - 1.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) {
    return std::nullopt;
  }
  // Second 60 is a leap second; it lands on the first second of the next minute.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  // The offset is subtracted because the fields are local time: 05:00 at +02:00 is 03:00 UTC.
  const std::int64_t seconds = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                               t.minute * 60 + t.second - t.offset_seconds;
  return seconds * 1000000 + t.micros;
}

// Two digits at text[at], or -1.
int two_digits(std::string_view text, std::size_t at) {
  // A character below '0' wraps to a huge unsigned value, so the one comparison with 9 rejects
  // both sides of the digit range.
  const unsigned tens = static_cast<unsigned char>(text[at]) - '0';
  const unsigned ones = static_cast<unsigned char>(text[at + 1]) - '0';
  return tens <= 9 && ones <= 9 ? static_cast<int>(tens * 10 + ones) : -1;
}

// "2024-01-02T03:04:05.678Z", the shape relays send, read at fixed positions. Nothing when the
// text has another shape; the general reader then decides.
std::optional<DateTime> read_millisecond_utc(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  const int century = two_digits(text, 0);
  const int year_of_century = two_digits(text, 2);
  const int millis_high = two_digits(text, 20);
  const unsigned millis_low = static_cast<unsigned char>(text[22]) - '0';
  DateTime t{century * 100 + year_of_century,
             two_digits(text, 5),
             two_digits(text, 8),
             two_digits(text, 11),
             two_digits(text, 14),
             two_digits(text, 17)};
  // A -1 from two_digits is caught here; a numeric but impossible field, such as month 13, passes
  // and is refused by to_unix_micros.
  if (century < 0 || year_of_century < 0 || t.month < 0 || t.day < 0 || t.hour < 0 ||
      t.minute < 0 || t.second < 0 || millis_high < 0 || millis_low > 9) {
    return std::nullopt;
  }
  t.micros = (millis_high * 10 + static_cast<int>(millis_low)) * 1000;
  return t;
}

std::optional<DateTime> read_general(std::string_view text) {
  std::size_t pos = 0;
  DateTime t{};
  if (!digits(text, pos, 4, t.year) || !expect(text, pos, '-') || !digits(text, pos, 2, t.month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, t.day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!digits(text, pos, 2, t.hour) || !expect(text, pos, ':') || !digits(text, pos, 2, t.minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, t.second)) {
    return std::nullopt;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The first fraction digit is worth 100000 microseconds and scale reaches 0 after six digits,
    // so later ones are accepted but dropped: .1234567 gives 123456.
    int scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      t.micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    int offset_hour, offset_minute;
    if (!digits(text, pos, 2, offset_hour) || !expect(text, pos, ':') ||
        !digits(text, pos, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::nullopt;
    }
    t.offset_seconds = (offset_hour * 60 + offset_minute) * 60;
    if (zone == '-') t.offset_seconds = -t.offset_seconds;
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return t;
}

// Consecutive frames nearly always carry times within the same second: the date and clock of
// the last millisecond-UTC text are kept per thread with their Unix seconds, so that a repeat
// reads only the milliseconds.
struct SecondsCache {
  static constexpr std::size_t kPrefix = 19;  // "2024-01-02T03:04:05"
  char prefix[kPrefix] = {};
  std::int64_t seconds_us = 0;
  bool filled = false;
};

// A hit needs no range checks, since the same 19 characters passed them when they were stored. An
// empty result means only a miss, and the caller goes on to the full readers.
std::optional<std::int64_t> cached_millisecond_utc(std::string_view text, SecondsCache& cache) {
  if (!cache.filled || text.size() != 24 || text[19] != '.' || text[23] != 'Z' ||
      std::memcmp(text.data(), cache.prefix, SecondsCache::kPrefix) != 0) {
    return std::nullopt;
  }
  const int millis_high = two_digits(text, 20);
  const unsigned millis_low = static_cast<unsigned char>(text[22]) - '0';
  if (millis_high < 0 || millis_low > 9) return std::nullopt;
  return cache.seconds_us + (millis_high * 10 + static_cast<int>(millis_low)) * 1000;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_us(std::string_view text) {
  thread_local SecondsCache cache;
  if (auto micros = cached_millisecond_utc(text, cache)) return micros;
  std::optional<DateTime> fields = read_millisecond_utc(text);
  if (fields) {
    const std::optional<std::int64_t> micros = to_unix_micros(*fields);
    if (micros) {
      std::memcpy(cache.prefix, text.data(), SecondsCache::kPrefix);
      // The milliseconds are taken off so that a later hit can add its own.
      cache.seconds_us = *micros - fields->micros;
      cache.filled = true;
    }
    return micros;
  }
  fields = read_general(text);
  if (!fields) return std::nullopt;
  return to_unix_micros(*fields);
}

}  // namespace tarnwell::decode
