/*
 * Walks and decodes CBOR without bounds checks, relying on the checking pass having accepted the
 * bytes. Skipping finds an item's end from its heads, while the Item methods decode floats and
 * join string chunks.
 */
#include <bit>
#include <cmath>

#include "tarnwell/decode/cbor.hpp"

namespace tarnwell::decode::cbor {

using detail::Head;

namespace detail {

// Recursion goes no deeper than the nesting limit that the checking pass enforces.
const std::uint8_t* skip(const std::uint8_t* p) {
  const Head h = head(p);
  switch (h.major) {
    case 2:
    case 3:
      if (h.info != 31) return h.next + h.argument;
      p = h.next;
      while (*p != 0xff) {
        const Head chunk = head(p);
        p = chunk.next + chunk.argument;
      }
      return p + 1;
    case 4:
    case 5: {
      p = h.next;
      if (h.info == 31) {
        while (*p != 0xff)
          p = skip(p);
        return p + 1;
      }
      // A map holds a key and a value per pair; doubling cannot overflow, as the checker caps
      // pairs at half the remaining bytes.
      const std::uint64_t items = h.major == 4 ? h.argument : 2 * h.argument;
      for (std::uint64_t i = 0; i < items; ++i)
        p = skip(p);
      return p;
    }
    case 6:
      return skip(h.next);
    default:
      return h.next;
  }
}

}  // namespace detail

namespace {

double half_to_double(std::uint16_t half) {
  const int exponent = (half >> 10) & 0x1f;
  const int mantissa = half & 0x3ff;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent != 31) {
    // Adding 1024 restores the implicit leading bit: 0x3c00 has exponent 15 and mantissa 0, giving
    // 1024 * 2^-10 = 1.
    value = std::ldexp(mantissa + 1024, exponent - 25);
  } else {
    value = mantissa == 0 ? INFINITY : NAN;
  }
  return (half & 0x8000) ? -value : value;
}

template <class Out>
void join_chunks(const std::uint8_t* p, Out& out) {
  while (*p != 0xff) {
    const Head chunk = detail::head(p);
    out.append(reinterpret_cast<const char*>(chunk.next), chunk.argument);
    p = chunk.next + chunk.argument;
  }
}

}  // namespace

double Item::float_value() const {
  const std::uint8_t* p = begin_ + 1;
  switch (*begin_) {
    case 0xf9:
      return half_to_double(static_cast<std::uint16_t>(detail::load_be(p, 2)));
    case 0xfa:
      return std::bit_cast<float>(static_cast<std::uint32_t>(detail::load_be(p, 4)));
    default:
      return std::bit_cast<double>(detail::load_be(p, 8));
  }
}

// For indefinite-length text only, since content is read as chunk heads up to the break byte. The
// view points into `scratch` and lasts until that changes.
std::string_view Item::joined_text(std::string& scratch) const {
  scratch.clear();
  join_chunks(detail::head(begin_).next, scratch);
  return scratch;
}

}  // namespace tarnwell::decode::cbor
