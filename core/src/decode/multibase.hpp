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

inline constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// Every 10-bit value as its two base32 characters, so that a 5-byte group takes four lookups.
struct Base32Pairs {
  std::uint16_t text[1024];  // the two characters in memory order
};
inline constexpr Base32Pairs kBase32Pairs = [] {
  Base32Pairs pairs{};
  for (int value = 0; value < 1024; ++value) {
    const auto first = static_cast<std::uint8_t>(kBase32Alphabet[value >> 5]);
    const auto second = static_cast<std::uint8_t>(kBase32Alphabet[value & 31]);
    pairs.text[value] = std::endian::native == std::endian::little
                            ? static_cast<std::uint16_t>(first | second << 8)
                            : static_cast<std::uint16_t>(first << 8 | second);
  }
  return pairs;
}();

// The eight characters of one 5-byte group, given as the low 40 bits of `group`: four pair
// lookups gathered into one 8-byte store.
inline void write_base32_group(char* dst, std::uint64_t group) {
  const std::uint64_t pairs[4] = {
      kBase32Pairs.text[(group >> 30) & 1023], kBase32Pairs.text[(group >> 20) & 1023],
      kBase32Pairs.text[(group >> 10) & 1023], kBase32Pairs.text[group & 1023]};
  const std::uint64_t text = std::endian::native == std::endian::little
                                 ? pairs[0] | pairs[1] << 16 | pairs[2] << 32 | pairs[3] << 48
                                 : pairs[0] << 48 | pairs[1] << 32 | pairs[2] << 16 | pairs[3];
  std::memcpy(dst, &text, 8);
}

// The last 0 to 4 bytes, which make a partial group.
inline char* write_base32_tail(char* dst, const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *dst++ = kBase32Alphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) *dst++ = kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return dst;
}

// The 5-byte group at `bytes` as the low 40 bits of a word.
inline std::uint64_t base32_group_at(const std::uint8_t* bytes) {
  return (std::uint64_t{bytes[0]} << 32) | (std::uint64_t{bytes[1]} << 24) |
         (std::uint64_t{bytes[2]} << 16) | (std::uint64_t{bytes[3]} << 8) | bytes[4];
}

// The same 5 bytes read with one 8-byte load: the caller guarantees 3 readable bytes after them.
inline std::uint64_t base32_group_loaded(const std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    return __builtin_bswap64(word) >> 24;
  } else {
    return base32_group_at(bytes);
  }
}

inline char* write_base32(char* dst, const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  // Five bytes make exactly eight characters.
  for (; i + 8 <= size; i += 5, dst += 8)
    write_base32_group(dst, base32_group_loaded(bytes + i));
  for (; i + 5 <= size; i += 5, dst += 8)
    write_base32_group(dst, base32_group_at(bytes + i));
  return write_base32_tail(dst, bytes + i, size - i);
}

// write_base32 for input that may be read up to 3 bytes past its end (their values unused), so
// that every group is one load.
inline char* write_base32_padded_input(char* dst, const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  for (; i + 5 <= size; i += 5, dst += 8)
    write_base32_group(dst, base32_group_loaded(bytes + i));
  return write_base32_tail(dst, bytes + i, size - i);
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
