// The checking pass of read_item: the only place where bytes become Items.

#include <array>
#include <bit>
#include <cstring>

#include "cbor_access.hpp"
#include "tarnwell/decode/cbor.hpp"

namespace tarnwell::decode::cbor {

namespace {

using detail::Head;

#define TARNWELL_COLD [[gnu::cold, gnu::noinline]]
#define TARNWELL_INLINE [[gnu::always_inline]] inline

const char* const kMajorNames[] = {
    "unsigned integer", "negative integer", "byte string", "text string", "array", "map", "tag",
    "simple value"};

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// kLowBytes[n]: the first n bytes of a little-endian word.
constexpr std::uint64_t kLowBytes[9] = {0,
                                        0xff,
                                        0xffff,
                                        0xffffff,
                                        0xffffffff,
                                        0xffffffffff,
                                        0xffffffffffff,
                                        0xffffffffffffff,
                                        0xffffffffffffffff};

// Texts in a frame are mostly short ASCII: or-ing overlapping words settles those without a
// byte loop; anything else goes through the full validator. A short text may be read as one word
// when `readable` bytes (8 or more) follow its start.
TARNWELL_INLINE bool valid_text(const std::uint8_t* p, std::uint64_t length,
                                std::size_t readable = 0) {
  std::uint64_t high = 0;
  if (length < 8 && readable >= 8 && std::endian::native == std::endian::little) {
    high = load_word(p) & kLowBytes[length];
  } else if (length >= 8) {
    for (std::uint64_t i = 0; i + 8 <= length; i += 8)
      high |= load_word(p + i);
    high |= load_word(p + length - 8);
  } else {
    for (std::uint64_t i = 0; i < length; ++i)
      high |= p[i];
  }
  if ((high & 0x8080808080808080ull) == 0) return true;
  return is_valid_utf8({reinterpret_cast<const char*>(p), static_cast<std::size_t>(length)});
}

// What leaf() needs of an initial byte, looked up instead of decoded bit by bit. For integers,
// simple values and floats: the item's whole size (1 to 9 bytes). For definite strings: kString,
// kText for text, and the size of the head (the initial byte and the length after it). kTag marks
// 0xd8, a one-byte tag number (42 makes a CID link). 0: anything else, left to item().
constexpr std::uint8_t kHeadBytes = 0x0f;
constexpr std::uint8_t kString = 0x10;
constexpr std::uint8_t kText = 0x20;
constexpr std::uint8_t kTag = 0x40;

constexpr std::array<std::uint8_t, 256> kLeafShapes = [] {
  std::array<std::uint8_t, 256> shapes{};
  for (unsigned initial = 0; initial < 256; ++initial) {
    const unsigned major = initial >> 5;
    const unsigned info = initial & 31;
    const unsigned head = info < 24 ? 1 : info < 28 ? 1 + (1u << (info - 24)) : 0;
    if (major <= 1) {
      shapes[initial] = static_cast<std::uint8_t>(head);
    } else if (major <= 3 && head != 0) {
      shapes[initial] = static_cast<std::uint8_t>(kString | (major == 3 ? kText : 0) | head);
    } else if (major == 7 && info >= 20 && info <= 23) {
      shapes[initial] = 1;
    } else if (major == 7 && info >= 25 && info <= 27) {
      shapes[initial] = static_cast<std::uint8_t>(head);
    }
  }
  shapes[0xd8] = kTag;
  return shapes;
}();

// One checking pass over an item. It allocates nothing until it fails, so hostile lengths cost
// nothing: every length is compared with the bytes that remain before anything moves. Failure
// texts are built out of line to keep the walk itself small.
class Checker {
 public:
  Checker(Bytes input, std::size_t offset, FieldCapture capture)
      : begin_(input.data()),
        end_(input.data() + input.size()),
        offset_(offset),
        capture_(capture),
        missing_(capture.keys ? capture.keys->names().size() : 0),
        uncaptured_(missing_ >= 32 ? ~0u : (1u << missing_) - 1),
        packed_only_(missing_ <= CaptureKeys::kMaxPacked) {}

  const std::uint8_t* item(const std::uint8_t* p, int depth);
  // item() for the common leaves, or nullptr to leave the item to item().
  TARNWELL_INLINE const std::uint8_t* leaf(const std::uint8_t* p, int depth) const;
  TARNWELL_INLINE const std::uint8_t* next_item(const std::uint8_t* p, int depth) {
    if (const std::uint8_t* end = leaf(p, depth)) return end;
    return item(p, depth);
  }
  std::string take_error() { return std::move(error_); }

 private:
  std::size_t remaining(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }
  TARNWELL_INLINE bool read_head(const std::uint8_t* p, Head& h);
  TARNWELL_INLINE const std::uint8_t* string_content(const std::uint8_t* at, const Head& h);
  const std::uint8_t* indefinite_string(const Head& h);
  const std::uint8_t* array(const std::uint8_t* at, const Head& h, int depth);
  const std::uint8_t* map(const std::uint8_t* at, const Head& h, int depth);
  TARNWELL_INLINE void capture(const std::uint8_t* key, const std::uint8_t* value,
                               const std::uint8_t* end);
  TARNWELL_INLINE void capture_short(const std::uint8_t* key, const std::uint8_t* value,
                                     const std::uint8_t* end);
  TARNWELL_INLINE bool capture_packed(const std::uint8_t* key, const std::uint8_t* value,
                                      const std::uint8_t* end);
  void capture_by_name(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t* end);
  const std::uint8_t* simple(const std::uint8_t* at, const Head& h);

  TARNWELL_COLD const std::uint8_t* fail(const std::uint8_t* at, std::string what);
  TARNWELL_COLD const std::uint8_t* fail_end() { return fail(end_, "unexpected end of input"); }
  TARNWELL_COLD const std::uint8_t* fail_reserved(const std::uint8_t* at, int info) {
    return fail(at, "reserved additional information " + std::to_string(info));
  }
  TARNWELL_COLD const std::uint8_t* fail_length(const std::uint8_t* at, const Head& h,
                                                const char* unit) {
    return fail(at, std::string(kMajorNames[h.major]) + " of " + std::to_string(h.argument) + " " +
                        unit + " exceeds the " + std::to_string(remaining(h.next)) +
                        " bytes remaining");
  }
  TARNWELL_COLD const std::uint8_t* fail_nesting(const std::uint8_t* at) {
    return fail(at, "nesting deeper than 256 levels");
  }

  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  std::size_t offset_;
  FieldCapture capture_;
  std::size_t missing_;       // capture keys not seen yet
  std::uint32_t uncaptured_;  // bit i: keys->names()[i] not seen yet (packed keys only)
  bool packed_only_;          // every key is packed: a short key needs no other comparison
  std::string error_;
};

const std::uint8_t* Checker::fail(const std::uint8_t* at, std::string what) {
  error_ = std::move(what);
  error_ += " at offset ";
  error_ += std::to_string(offset_ + static_cast<std::size_t>(at - begin_));
  return nullptr;
}

bool Checker::read_head(const std::uint8_t* p, Head& h) {
  if (p == end_) return fail_end(), false;
  h.major = static_cast<std::uint8_t>(*p >> 5);
  h.info = static_cast<std::uint8_t>(*p & 31);
  h.argument = h.info;
  h.next = p + 1;
  if (h.info < 24) return true;
  if (h.info < 28) {
    const int width = 1 << (h.info - 24);
    if (remaining(h.next) < static_cast<std::size_t>(width)) return fail_end(), false;
    h.argument = detail::load_be(h.next, width);
    h.next += width;
    return true;
  }
  if (h.info < 31) return fail_reserved(p, h.info), false;
  return true;
}

const std::uint8_t* Checker::string_content(const std::uint8_t* at, const Head& h) {
  if (h.argument > remaining(h.next)) return fail_length(at, h, "bytes");
  if (h.major == 3 && !valid_text(h.next, h.argument, remaining(h.next))) {
    return fail(at, "invalid UTF-8 in text string");
  }
  return h.next + h.argument;
}

// RFC 8949 3.2.3: the chunks are definite strings of the same major type; a text chunk is
// complete UTF-8 on its own.
const std::uint8_t* Checker::indefinite_string(const Head& h) {
  const std::uint8_t* p = h.next;
  for (;;) {
    if (p == end_) return fail_end();
    if (*p == 0xff) return p + 1;
    Head chunk;
    if (!read_head(p, chunk)) return nullptr;
    if (chunk.major != h.major || chunk.info == 31) {
      return fail(p, std::string("chunk of an indefinite ") + kMajorNames[h.major] +
                         " is not a definite " + kMajorNames[h.major]);
    }
    p = string_content(p, chunk);
    if (p == nullptr) return nullptr;
  }
}

// Definite integers, byte and text strings, simple values and floats, and tag 42 around a byte
// string (a CID link) in one step, without recursion. Anything else, malformed input included, is
// left to item(), which also words the failure.
const std::uint8_t* Checker::leaf(const std::uint8_t* p, int depth) const {
  const std::uint8_t* const end = end_;
  if (p == end) return nullptr;
  std::uint8_t shape = kLeafShapes[*p];
  if (shape == kTag) {
    // Tag 42 around a definite byte string: a CID link.
    if (depth >= MAX_NESTING || end - p <= 2 || p[1] != 42) return nullptr;
    p += 2;
    shape = kLeafShapes[*p];
    if ((shape & (kString | kText)) != kString) return nullptr;
  }
  const std::size_t left = static_cast<std::size_t>(end - p);
  if ((shape & kString) == 0) return shape != 0 && left >= shape ? p + shape : nullptr;
  const std::size_t head = shape & kHeadBytes;
  if (left < head) return nullptr;
  const std::uint64_t length =
      head == 1 ? *p & 31u : detail::load_be(p + 1, static_cast<int>(head - 1));
  const std::uint8_t* const next = p + head;
  if (length > left - head) return nullptr;
  if ((shape & kText) != 0 && !valid_text(next, length, left - head)) return nullptr;
  return next + length;
}

const std::uint8_t* Checker::array(const std::uint8_t* at, const Head& h, int depth) {
  if (depth >= MAX_NESTING) return fail_nesting(at);
  const std::uint8_t* p = h.next;
  if (h.info == 31) {
    for (;;) {
      if (p == end_) return fail_end();
      if (*p == 0xff) return p + 1;
      if ((p = next_item(p, depth + 1)) == nullptr) return nullptr;
    }
  }
  // Every element takes at least one byte.
  if (h.argument > remaining(p)) return fail_length(at, h, "elements");
  for (std::uint64_t i = 0; i < h.argument; ++i) {
    if ((p = next_item(p, depth + 1)) == nullptr) return nullptr;
  }
  return p;
}

const std::uint8_t* Checker::map(const std::uint8_t* at, const Head& h, int depth) {
  if (depth >= MAX_NESTING) return fail_nesting(at);
  const bool capturing = depth == 0 && missing_ != 0;
  const std::uint8_t* p = h.next;
  if (h.info == 31) {
    for (;;) {
      if (p == end_) return fail_end();
      if (*p == 0xff) return p + 1;
      const std::uint8_t* key = p;
      if ((p = next_item(p, depth + 1)) == nullptr) return nullptr;
      const std::uint8_t* value = p;
      if ((p = next_item(p, depth + 1)) == nullptr) return nullptr;
      if (capturing) capture(key, value, p);
    }
  }
  // Every pair takes at least two bytes.
  if (h.argument > remaining(p) / 2) {
    return fail(at, "map of " + std::to_string(h.argument) + " pairs exceeds the " +
                        std::to_string(remaining(p)) + " bytes remaining");
  }
  for (std::uint64_t i = 0; i < h.argument; ++i) {
    const std::uint8_t* key = p;
    bool short_key = false;
    // Keys are nearly always short definite texts: check those without the general walk.
    if (p != end_ && *p >= 0x60 && *p < 0x78) {
      const std::uint64_t length = *p & 31;
      if (length >= remaining(p) || !valid_text(p + 1, length, remaining(p + 1))) {
        if ((p = next_item(p, depth + 1)) == nullptr) return nullptr;
      } else {
        p += 1 + length;
        short_key = true;
      }
    } else if ((p = next_item(p, depth + 1)) == nullptr) {
      return nullptr;
    }
    const std::uint8_t* value = p;
    if ((p = next_item(p, depth + 1)) == nullptr) return nullptr;
    if (capturing) {
      if (std::endian::native == std::endian::little && short_key && *key <= 0x68 &&
          remaining(key) > 8) {
        capture_short(key, value, p);
      } else {
        capture(key, value, p);
      }
    }
  }
  return p;
}

// Keys of up to eight bytes, with eight readable bytes after the key's head, are compared as one
// word with the packed names of their length that are still wanted. True when one matched.
bool Checker::capture_packed(const std::uint8_t* key, const std::uint8_t* value,
                             const std::uint8_t* end) {
  const unsigned length = *key & 31;
  const CaptureKeys& keys = *capture_.keys;
  const std::uint64_t word = load_word(key + 1) & kLowBytes[length];
  const std::uint8_t slot = keys.slot(length, word);
  if (slot == CaptureKeys::kNoKey) return false;
  if (slot != CaptureKeys::kSeveralKeys) {
    const int i = slot - 1;
    const std::uint32_t bit = 1u << i;
    if (keys.packed(i) != word || (keys.with_length(length) & uncaptured_ & bit) == 0) {
      return false;
    }
    capture_.values[i] = detail::ItemAccess::make(value, end);
    uncaptured_ &= ~bit;
    --missing_;
    return true;
  }
  unsigned candidates = keys.with_length(length) & uncaptured_;
  for (; candidates != 0; candidates &= candidates - 1) {
    const int i = std::countr_zero(candidates);
    if (keys.packed(i) == word) {
      capture_.values[i] = detail::ItemAccess::make(value, end);
      uncaptured_ &= ~(1u << i);
      --missing_;
      return true;
    }
  }
  return false;
}

// capture() for a short text key that capture_packed can read.
void Checker::capture_short(const std::uint8_t* key, const std::uint8_t* value,
                            const std::uint8_t* end) {
  if (!capture_packed(key, value, end) && !packed_only_) capture_by_name(key, value, end);
}

// First match only: later pairs with the same key are never looked at.
void Checker::capture(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t* end) {
  if (missing_ == 0) return;
  const std::uint8_t initial = *key;
  if (initial < 0x60 || initial > 0x7f) return;
  if (std::endian::native == std::endian::little && initial <= 0x68 && remaining(key) > 8) {
    if (capture_packed(key, value, end) || packed_only_) return;
  }
  capture_by_name(key, value, end);
}

void Checker::capture_by_name(const std::uint8_t* key, const std::uint8_t* value,
                              const std::uint8_t* end) {
  const std::span<const std::string_view> names = capture_.keys->names();
  const Item key_item = detail::ItemAccess::make(key, value);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!capture_.values[i] && key_item.text_equals(names[i])) {
      capture_.values[i] = detail::ItemAccess::make(value, end);
      if (i < 32) uncaptured_ &= ~(1u << i);
      --missing_;
      return;
    }
  }
}

const std::uint8_t* Checker::simple(const std::uint8_t* at, const Head& h) {
  switch (h.info) {
    case 20:  // false
    case 21:  // true
    case 22:  // null
    case 23:  // undefined
    case 25:  // half float
    case 26:  // single float
    case 27:  // double float
      return h.next;
    case 24:
      if (h.argument < 32) return fail(at, "two-byte simple value below 32");
      return fail(at, "unsupported simple value " + std::to_string(h.argument));
    case 31:
      return fail(at, "unexpected break");
    default:
      return fail(at, "unsupported simple value " + std::to_string(h.info));
  }
}

const std::uint8_t* Checker::item(const std::uint8_t* p, int depth) {
  Head h;
  if (!read_head(p, h)) return nullptr;
  if (h.info == 31 && (h.major <= 1 || h.major == 6)) {
    return fail(p, std::string("indefinite-length ") + kMajorNames[h.major]);
  }
  switch (h.major) {
    case 0:
    case 1:
      return h.next;
    case 2:
    case 3:
      return h.info == 31 ? indefinite_string(h) : string_content(p, h);
    case 4:
      return array(p, h, depth);
    case 5:
      return map(p, h, depth);
    case 6:
      if (depth >= MAX_NESTING) return fail_nesting(p);
      return item(h.next, depth + 1);
    default:
      return simple(p, h);
  }
}

}  // namespace

Result<Item, std::string> read_item(Bytes input, std::size_t offset, FieldCapture capture) {
  for (std::optional<Item>& value : capture.values)
    value.reset();
  Checker checker(input, offset, capture);
  const std::uint8_t* end = checker.item(input.data(), 0);
  if (end == nullptr) return Err{checker.take_error()};
  return detail::ItemAccess::make(input.data(), end);
}

}  // namespace tarnwell::decode::cbor
