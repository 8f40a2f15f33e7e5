#include "tarnwell/decode/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json_escape.hpp"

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
    append_escape(out, *run_end);
    p = run_end + 1;
  }
  out.push_back('"');
}

void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[20];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_json_int(std::string& out, std::int64_t value) {
  char buf[20];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", re-laid out below.
  char sci[32];
  const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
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
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
    }
    return;
  }
  if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  append_json_int(out, exponent < 0 ? -exponent : exponent);
}

}  // namespace tarnwell::decode
