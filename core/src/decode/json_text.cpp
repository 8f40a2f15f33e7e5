#include "tarnwell/decode/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json_write.hpp"

namespace tarnwell::decode {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const std::uint8_t* run_end = skip_plain_ascii(p, end);
    // Bytes from 0x80 up are copied as they are; this writer never validates UTF-8.
    while (run_end < end && *run_end >= 0x80)
      run_end = skip_plain_ascii(run_end + 1, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run_end - p));
    if (run_end == end) break;
    char escape[6];
    out.append(escape, write_escape(escape, *run_end));
    p = run_end + 1;
  }
  out.push_back('"');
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
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, result.ptr, exponent);

  if (exponent >= 0 && exponent <= 15) {
    if (n <= exponent + 1) {
      put(digits, static_cast<std::size_t>(n));
      zeros(exponent + 1 - n);
      put(".0", 2);
    } else {
      put(digits, static_cast<std::size_t>(exponent + 1));
      *dst++ = '.';
      put(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    }
    return dst;
  }
  if (exponent < 0 && exponent >= -5) {
    put("0.", 2);
    zeros(-exponent - 1);
    put(digits, static_cast<std::size_t>(n));
    return dst;
  }
  *dst++ = digits[0];
  if (n > 1) {
    *dst++ = '.';
    put(digits + 1, static_cast<std::size_t>(n - 1));
  }
  *dst++ = 'e';
  *dst++ = exponent < 0 ? '-' : '+';
  return write_json_int(dst, exponent < 0 ? -exponent : exponent);
}

}  // namespace tarnwell::decode
