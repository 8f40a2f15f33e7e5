#pragma once
// Byte-level helpers for writing JSON strings: finding the next byte that needs attention eight
// bytes at a time, and the escape for one byte.

#include <cstdint>
#include <cstring>
#include <string>

namespace tarnwell::decode {

// Bytes that cannot be copied straight into a JSON string by a plain-ASCII fast path: controls,
// '"', '\\', and 0x80 and up (which need UTF-8 handling or at least a slower path).
inline bool needs_attention(std::uint8_t byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
}

// First byte in [p, end) that needs attention, or end.
inline const std::uint8_t* skip_plain_ascii(const std::uint8_t* p, const std::uint8_t* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // Classic "has byte less than n" and "has zero byte" tests, plus the high bits themselves.
    // Borrows only spread upward from a byte that really matches, so "any mark" is exact.
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t hits = ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                               ((backslash - ones) & ~backslash) | word;
    if ((hits & highs) != 0) break;
    p += 8;
  }
  while (p < end && !needs_attention(*p))
    ++p;
  return p;
}

// The escape of one byte below 0x20, '"' or '\\'.
inline void append_escape(std::string& out, std::uint8_t byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char text[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
      out.append(text, 6);
    }
  }
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is
// not one: overlong forms, surrogates and code points above U+10FFFF are rejected.
inline std::size_t utf8_sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t lead = p[0];
  const auto remaining = static_cast<std::size_t>(end - p);
  auto continuation = [](std::uint8_t byte) { return (byte & 0xc0) == 0x80; };
  if (lead >= 0xc2 && lead <= 0xdf) {
    return remaining >= 2 && continuation(p[1]) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (remaining < 3 || !continuation(p[2])) return 0;
    const std::uint8_t low = lead == 0xe0 ? 0xa0 : 0x80;
    const std::uint8_t high = lead == 0xed ? 0x9f : 0xbf;
    return p[1] >= low && p[1] <= high ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (remaining < 4 || !continuation(p[2]) || !continuation(p[3])) return 0;
    const std::uint8_t low = lead == 0xf0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xf4 ? 0x8f : 0xbf;
    return p[1] >= low && p[1] <= high ? 4 : 0;
  }
  return 0;
}

// Quoted JSON string of [p, end) that also checks UTF-8; false (with `out` partly written) when
// the bytes are not valid UTF-8.
inline bool append_json_string_utf8(std::string& out, const std::uint8_t* p,
                                    const std::uint8_t* const end) {
  out.push_back('"');
  while (p < end) {
    const std::uint8_t* run_end = skip_plain_ascii(p, end);
    while (run_end < end && *run_end >= 0x80) {
      const std::size_t length = utf8_sequence_length(run_end, end);
      if (length == 0) return false;
      run_end = skip_plain_ascii(run_end + length, end);
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run_end - p));
    if (run_end == end) break;
    append_escape(out, *run_end);
    p = run_end + 1;
  }
  out.push_back('"');
  return true;
}

}  // namespace tarnwell::decode
