/*
 * Checks and repairs UTF-8. utf8_lossy() asks utf8_sequence_length() about the front of the
 * remaining text, copies a valid sequence whole, and otherwise writes one replacement character
 * and skips the broken bytes. Each turn removes at least one byte, so the loop ends.
 */
#include "common/utf8_lossy.hpp"

namespace tarnwell {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Second-byte bounds exclude overlong forms, surrogates and code points above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and anything above F4 cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid too.
  if (text.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    // Skip the longest prefix of a sequence that started validly, so one broken character
    // yields one replacement.
    std::size_t skip = 1;
    const auto b0 = static_cast<unsigned char>(text[0]);
    const std::size_t expected = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    // E2 82 41 skips two bytes for one replacement and then keeps the 41, which may start valid
    // text.
    while (skip < expected && skip < text.size()) {
      const auto b = static_cast<unsigned char>(text[skip]);
      if (b < 0x80 || b > 0xBF) break;
      if (skip == 1) {
        // The same second-byte bounds as above: ED A0 80 stops after ED, and the two bytes left
        // are replaced one by one, giving three replacements.
        const bool bad_second = (b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) ||
                                (b0 == 0xF0 && b < 0x90) || (b0 == 0xF4 && b > 0x8F) || b0 > 0xF4;
        if (bad_second) break;
      }
      ++skip;
    }
    out += "\xEF\xBF\xBD";
    text.remove_prefix(skip);
  }
  return out;
}

}  // namespace tarnwell
