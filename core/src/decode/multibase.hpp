#pragma once
// The three multibase encodings that reach our output: base58btc and unpadded lower-case base32
// for CID texts, padded standard base64 for "$bytes".

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwell::decode {

// Sized for CID multihashes: `size` must not pass MAX_BASE58_INPUT.
inline constexpr std::size_t MAX_BASE58_INPUT = 66;

// Leading zero bytes become '1's.
inline void append_base58(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Big-number division by 58; each input byte adds at most log(256)/log(58) < 1.37 digits.
  std::uint8_t digits[MAX_BASE58_INPUT * 137 / 100 + 1] = {};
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
  out.append(leading_zeros, '1');
  for (std::size_t j = digit_count; j > 0; --j)
    out.push_back(alphabet[digits[j - 1]]);
}

inline void append_base32(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::uint64_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
}

inline void append_base64_padded(std::string& out, const std::uint8_t* data, std::size_t size) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4);
  char* dst = out.data() + start;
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
}

}  // namespace tarnwell::decode
