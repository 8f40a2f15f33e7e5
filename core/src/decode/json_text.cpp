/*
 * Turns strings, integers and doubles into JSON text. The append functions give the raw-pointer
 * writers enough room, then keep only the bytes up to the end pointer those return. Doubles are
 * written from their shortest round-trip digits, as plain decimals for exponents from -5 to 15 and
 * in exponent form outside that range.
 */
#include "tarnwell/decode/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json_write.hpp"

namespace tarnwell::decode {

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // Sized for the worst case, then cut back: "hi" gets 30 bytes, uses 4 with its quotes, and loses
  // the rest below.
  out.resize(start + max_json_string_room(text.size()));
  char* const end = write_json_string(out.data() + start, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[MAX_NUMBER_SIZE];
  out.append(buf, write_json_uint(buf, value));
}

void append_json_int(std::string& out, std::int64_t value) {
  char buf[MAX_NUMBER_SIZE];
  out.append(buf, write_json_int(buf, value));
}

void append_json_double(std::string& out, double value) {
  char buf[MAX_NUMBER_SIZE];
  out.append(buf, write_json_double(buf, value));
}

char* write_json_double(char* dst, double value) {
  auto put = [&dst](const char* text, std::size_t size) {
    std::memcpy(dst, text, size);
    dst += size;
  };
  auto zeros = [&dst](int count) {
    std::memset(dst, '0', static_cast<std::size_t>(count));
    dst += count;
  };
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) {
    put("null", 4);
    return dst;
  }
  if (value == 0) {
    if (std::signbit(value)) *dst++ = '-';
    put("0.0", 3);
    return dst;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", re-laid out below.
  char sci[32];
  const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *dst++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is kept.
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, result.ptr, exponent);

  if (exponent >= 0 && exponent <= 15) {
    // Whole number: 1500 has digits "15" and exponent 3, so two zeros and ".0" give "1500.0".
    if (n <= exponent + 1) {
      put(digits, static_cast<std::size_t>(n));
      zeros(exponent + 1 - n);
      put(".0", 2);
    } else {
      // 123.45 has digits "12345" and exponent 2, so the point goes after three digits.
      put(digits, static_cast<std::size_t>(exponent + 1));
      *dst++ = '.';
      put(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    }
    return dst;
  }
  if (exponent < 0 && exponent >= -5) {
    put("0.", 2);
    // 0.00012 has exponent -4, hence three zeros.
    zeros(-exponent - 1);
    put(digits, static_cast<std::size_t>(n));
    return dst;
  }
  *dst++ = digits[0];
  // A single digit takes no point, as in "1e+16".
  if (n > 1) {
    *dst++ = '.';
    put(digits + 1, static_cast<std::size_t>(n - 1));
  }
  *dst++ = 'e';
  *dst++ = exponent < 0 ? '-' : '+';
  // Writes the exponent without padding: "1.5e-7", not "1.5e-07".
  return write_json_int(dst, exponent < 0 ? -exponent : exponent);
}

}  // namespace tarnwell::decode
