/*
 * Appends the encoding to the caller's string, growing it once to the final size and then filling
 * it through a raw pointer.
 */
#pragma once
// RFC 4648 base64, standard alphabet, with "=" padding.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwell::decode {

inline void append_base64_padded(std::string& out, const std::uint8_t* data, std::size_t size) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Each started group of three bytes takes four characters, so 4 bytes need (4 + 2) / 3 * 4 = 8;
  // empty input adds nothing.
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
  // One leftover byte gives two characters and "==", two give three and "=".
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
