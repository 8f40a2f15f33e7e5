#pragma once
// The three multibase encodings that reach our output: base58btc and unpadded lower-case base32
// for CID texts, padded standard base64 for "$bytes". The write_ forms fill a buffer the caller
// has sized and return the new end.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarnwell::decode {

// Sized for CID multihashes: `size` must not pass MAX_BASE58_INPUT.
inline constexpr std::size_t MAX_BASE58_INPUT = 66;

inline constexpr std::size_t base58_max_size(std::size_t bytes) {
  return bytes * 137 / 100 + 1;
}
inline constexpr std::size_t base32_size(std::size_t bytes) {
  return (bytes * 8 + 4) / 5;
}
inline constexpr std::size_t base64_padded_size(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Leading zero bytes become '1's.
inline char* write_base58(char* dst, const std::uint8_t* bytes, std::size_t size) {
  constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Big-number division by 58; each input byte adds at most log(256)/log(58) < 1.37 digits.
  std::uint8_t digits[base58_max_size(MAX_BASE58_INPUT)] = {};
  std::size_t digit_count = 0;
  std::size_t leading_zeros = 0;
  while (leading_zeros < size && bytes[leading_zeros] == 0)
    ++leading_zeros;
  for (std::size_t i = leading_zeros; i < size; ++i) {
    std::uint32_t carry = bytes[i];
    for (std::size_t j = 0; j < digit_count; ++j) {
      carry += static_cast<std::uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[digit_count++] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  for (std::size_t i = 0; i < leading_zeros; ++i)
    *dst++ = '1';
  for (std::size_t j = digit_count; j > 0; --j)
    *dst++ = alphabet[digits[j - 1]];
  return dst;
}

// Every 10-bit value as its two base32 characters, so that a 5-byte group takes four lookups.
struct Base32Pairs {
  char text[1024][2];
};
inline constexpr Base32Pairs kBase32Pairs = [] {
  constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  Base32Pairs pairs{};
  for (int value = 0; value < 1024; ++value) {
    pairs.text[value][0] = alphabet[value >> 5];
    pairs.text[value][1] = alphabet[value & 31];
  }
  return pairs;
}();

inline char* write_base32(char* dst, const std::uint8_t* bytes, std::size_t size) {
  constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::size_t i = 0;
  // Five bytes make exactly eight characters.
  for (; i + 5 <= size; i += 5) {
    std::uint64_t group;
    if (std::endian::native == std::endian::little && i + 8 <= size) {
      // One load: the five bytes are the top of a big-endian word.
      std::memcpy(&group, bytes + i, 8);
      group = __builtin_bswap64(group) >> 24;
    } else {
      group = (std::uint64_t{bytes[i]} << 32) | (std::uint64_t{bytes[i + 1]} << 24) |
              (std::uint64_t{bytes[i + 2]} << 16) | (std::uint64_t{bytes[i + 3]} << 8) |
              bytes[i + 4];
    }
    std::memcpy(dst, kBase32Pairs.text[(group >> 30) & 1023], 2);
    std::memcpy(dst + 2, kBase32Pairs.text[(group >> 20) & 1023], 2);
    std::memcpy(dst + 4, kBase32Pairs.text[(group >> 10) & 1023], 2);
    std::memcpy(dst + 6, kBase32Pairs.text[group & 1023], 2);
    dst += 8;
  }
  std::uint64_t buffer = 0;
  int bits = 0;
  for (; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *dst++ = alphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) *dst++ = alphabet[(buffer << (5 - bits)) & 31];
  return dst;
}

inline char* write_base64_padded(char* dst, const std::uint8_t* data, std::size_t size) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *dst++ = alphabet[group >> 18];
    *dst++ = alphabet[(group >> 12) & 63];
    *dst++ = alphabet[(group >> 6) & 63];
    *dst++ = alphabet[group & 63];
  }
  if (i < size) {
    const bool pair = size - i == 2;
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (pair ? data[i + 1] << 8 : 0);
    *dst++ = alphabet[group >> 18];
    *dst++ = alphabet[(group >> 12) & 63];
    *dst++ = pair ? alphabet[(group >> 6) & 63] : '=';
    *dst++ = '=';
  }
  return dst;
}

inline void append_base58(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  char text[base58_max_size(MAX_BASE58_INPUT)];
  out.append(text, write_base58(text, bytes, size));
}

inline void append_base32(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + base32_size(size));
  write_base32(out.data() + start, bytes, size);
}

inline void append_base64_padded(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + base64_padded_size(size));
  write_base64_padded(out.data() + start, data, size);
}

}  // namespace tarnwell::decode
