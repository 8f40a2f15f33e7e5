#pragma once
// JSON text writers over a raw output pointer, for callers that reserve room up front: strings
// (finding bytes that need attention eight at a time), integers and doubles.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell::decode {

// Bytes that a plain-ASCII fast path cannot copy: controls, '"', '\\', and 0x80 and up.
inline bool needs_attention(std::uint8_t byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
}

// Whether any byte of `word` needs attention. The classic "has byte less than n" and "has zero
// byte" tests, plus the high bits themselves: borrows only spread upward from a byte that really
// matches, so "any mark" is exact.
template <class Word>
inline bool word_needs_attention(Word word) {
  constexpr Word ones = static_cast<Word>(0x0101010101010101ULL);
  constexpr Word highs = static_cast<Word>(0x8080808080808080ULL);
  const Word quote_bits = word ^ static_cast<Word>(ones * '"');
  const Word backslash_bits = word ^ static_cast<Word>(ones * '\\');
  const Word hits =
      static_cast<Word>(((word - ones * 0x20) & ~word) | ((quote_bits - ones) & ~quote_bits) |
                        ((backslash_bits - ones) & ~backslash_bits) | word);
  return (hits & highs) != 0;
}

// Copies [p, end), one to two Words long, to dst as two overlapping Words when neither needs
// attention. False (nothing written) otherwise.
template <class Word>
inline bool copy_two_plain_words(char* dst, const std::uint8_t* p, const std::uint8_t* end) {
  const auto size = static_cast<std::size_t>(end - p);
  Word head, tail;
  std::memcpy(&head, p, sizeof(Word));
  std::memcpy(&tail, end - sizeof(Word), sizeof(Word));
  if (word_needs_attention(head) || word_needs_attention(tail)) return false;
  std::memcpy(dst, &head, sizeof(Word));
  std::memcpy(dst + size - sizeof(Word), &tail, sizeof(Word));
  return true;
}

// Copies [p, end), 4 to 16 bytes, to dst when none of them needs attention: the end of a text that
// cannot be read as a whole 16-byte block. False (nothing written) otherwise.
inline bool copy_plain_tail(char* dst, const std::uint8_t* p, const std::uint8_t* end) {
  const auto size = static_cast<std::size_t>(end - p);
  if (size >= 8 && size <= 16) return copy_two_plain_words<std::uint64_t>(dst, p, end);
  if (size >= 4 && size < 8) return copy_two_plain_words<std::uint32_t>(dst, p, end);
  return false;
}

// First byte in [p, end) that needs attention, or end.
inline const std::uint8_t* skip_plain_ascii(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
  // Signed compare: bytes from 0x80 up are negative, so "less than 0x20" catches them too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits =
        _mm_or_si128(_mm_cmplt_epi8(chunk, space),
                     _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word_needs_attention(word)) break;
    p += 8;
  }
  while (p < end && !needs_attention(*p))
    ++p;
  return p;
}

// The escape of one byte below 0x20, '"' or '\\'; returns the new end.
inline char* write_escape(char* dst, std::uint8_t byte) {
  char short_form = 0;
  switch (byte) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char text[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
      std::memcpy(dst, text, 6);
      return dst + 6;
    }
  }
  dst[0] = '\\';
  dst[1] = short_form;
  return dst + 2;
}

#if defined(__SSE2__)
// Copies the 16 bytes at p to dst and returns a bit per byte that a JSON string cannot take as it
// is: controls, '"' and '\\', and with `high_bytes` also every byte from 0x80 up.
template <bool high_bytes>
inline unsigned copy_block_and_find(char* dst, const std::uint8_t* p) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chunk);
  // Signed compares: x < 0x20 catches 0x80 and up as well (they are negative), while
  // (x ^ 0x80) < (0x20 ^ 0x80) is exactly x < 0x20 unsigned.
  const __m128i low =
      high_bytes ? _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20))
                 : _mm_cmplt_epi8(_mm_xor_si128(chunk, _mm_set1_epi8(static_cast<char>(0x80))),
                                  _mm_set1_epi8(static_cast<char>(0xa0)));
  const __m128i hits = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// Room that the string writers need: every byte as a 6-byte \u00xx escape, the quotes, and
// slack for one 16-byte store.
inline constexpr std::size_t max_json_string_room(std::size_t bytes) {
  return 6 * bytes + 18;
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

// The body of both string writers: 16-byte blocks while the input allows, then runs of plain
// ASCII. With `check_utf8`, bytes from 0x80 up must form well-formed UTF-8 and nullptr reports
// any that do not; without, they are copied as they are. dst has room for max_json_string_room,
// and the input may be read (never used) up to `readable_end`, which lets a short text move as
// one block.
template <bool check_utf8>
inline char* write_quoted(char* dst, const std::uint8_t* p, const std::uint8_t* end,
                          const std::uint8_t* readable_end) {
  *dst++ = '"';
#if defined(__SSE2__)
  for (;;) {
    unsigned hits;
    if (end - p >= 16) {
      hits = copy_block_and_find<check_utf8>(dst, p);
      if (hits == 0) {
        p += 16;
        dst += 16;
        continue;
      }
    } else {
      // The last, partial block: read whole when the input allows, its bytes past `end` ignored.
      if (p == end || readable_end - p < 16) break;
      const auto available = static_cast<unsigned>(end - p);
      hits = copy_block_and_find<check_utf8>(dst, p) & ((1u << available) - 1);
      if (hits == 0) {
        dst += available;
        *dst++ = '"';
        return dst;
      }
    }
    const auto plain = static_cast<unsigned>(__builtin_ctz(hits));
    p += plain;
    dst += plain;
    if (!check_utf8 || *p < 0x80) {
      dst = write_escape(dst, *p++);
      continue;
    }
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return nullptr;
    std::memcpy(dst, p, length);
    p += length;
    dst += length;
  }
#else
  (void)readable_end;
#endif
  if (copy_plain_tail(dst, p, end)) {
    dst += end - p;
    *dst++ = '"';
    return dst;
  }
  while (p < end) {
    const std::uint8_t* run_end = skip_plain_ascii(p, end);
    while (run_end < end && *run_end >= 0x80) {
      std::size_t length = 1;
      if constexpr (check_utf8) {
        length = utf8_sequence_length(run_end, end);
        if (length == 0) return nullptr;
      }
      run_end = skip_plain_ascii(run_end + length, end);
    }
    const auto run = static_cast<std::size_t>(run_end - p);
    std::memcpy(dst, p, run);
    dst += run;
    if (run_end == end) break;
    dst = write_escape(dst, *run_end);
    p = run_end + 1;
  }
  *dst++ = '"';
  return dst;
}

// Writes `text` as a quoted JSON string; bytes from 0x80 up are copied unchecked. See
// write_quoted for dst and `readable_end` (at least the text's end).
inline char* write_json_string(char* dst, std::string_view text, const char* readable_end) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return write_quoted<false>(dst, p, p + text.size(),
                             reinterpret_cast<const std::uint8_t*>(readable_end));
}

// Writes [p, end) as a quoted JSON string with its UTF-8 checked: nullptr when it is invalid.
// Record keys and many values are short plain ASCII: those take one block here, inline, without
// the call and the general loop.
[[gnu::always_inline]] inline char* write_json_string_utf8(char* dst, const std::uint8_t* p,
                                                           const std::uint8_t* end,
                                                           const std::uint8_t* readable_end) {
#if defined(__SSE2__)
  const auto size = static_cast<unsigned>(std::min<std::ptrdiff_t>(end - p, 16));
  if (size < 16 && readable_end - p >= 16 &&
      (copy_block_and_find<true>(dst + 1, p) & ((1u << size) - 1)) == 0) {
    dst[0] = '"';
    dst[1 + size] = '"';
    return dst + 2 + size;
  }
#endif
  return write_quoted<true>(dst, p, end, readable_end);
}

inline char* write_json_string(char* dst, std::string_view text) {
  return write_json_string(dst, text, text.data() + text.size());
}

// A std::string's buffer always holds capacity() + 1 bytes (the terminator's place), so a
// short one can be read as a whole block.
inline char* write_json_string(char* dst, const std::string& text) {
  return write_json_string(dst, text, text.data() + text.capacity() + 1);
}

// Room for any integer or double text: 20 digits and a sign, or the longest double layout
// ("-0.00001234567890123456", "-1.2345678901234567e-308").
inline constexpr std::size_t MAX_NUMBER_SIZE = 32;

inline char* write_json_uint(char* dst, std::uint64_t value) {
  return std::to_chars(dst, dst + MAX_NUMBER_SIZE, value).ptr;
}

inline char* write_json_int(char* dst, std::int64_t value) {
  return std::to_chars(dst, dst + MAX_NUMBER_SIZE, value).ptr;
}

// Writes at most MAX_NUMBER_SIZE bytes; see append_json_double for the layout.
char* write_json_double(char* dst, double value);

}  // namespace tarnwell::decode
