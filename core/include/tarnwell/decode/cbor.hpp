#pragma once
// General CBOR (RFC 8949) reading over a buffer the caller keeps alive.
//
// read_item checks one data item completely (lengths against the bytes that remain, nesting,
// UTF-8 of text strings) without allocating; the Item it returns is then read through lazy views
// that never copy strings or byte strings and never fail. Map pairs are seen in input order,
// duplicates included, and integers keep the whole range from -2^64 to 2^64-1.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwell/result.hpp"

namespace tarnwell::decode::cbor {

using Bytes = std::span<const std::uint8_t>;

// Containers (arrays, maps, tags) nested deeper than this fail to read.
inline constexpr int MAX_NESTING = 256;

enum class Type : std::uint8_t {
  Unsigned,  // value = argument()
  Negative,  // value = -1 - argument()
  Bytes,
  Text,
  Array,
  Map,
  Tag,
  False,
  True,
  Null,
  Undefined,
  Float,
};

bool is_valid_utf8(std::string_view text);

namespace detail {

struct Head {
  std::uint8_t major;
  std::uint8_t info;  // additional information, 31 for indefinite lengths
  std::uint64_t argument;
  const std::uint8_t* next;  // first byte after the head
};

inline std::uint64_t load_be(const std::uint8_t* p, int width) {
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return static_cast<std::uint64_t>(p[0]) << 8 | p[1];
    case 4: {
      std::uint32_t value;
      std::memcpy(&value, p, 4);
      return __builtin_bswap32(value);
    }
    default: {
      std::uint64_t value;
      std::memcpy(&value, p, 8);
      return __builtin_bswap64(value);
    }
  }
}

// Only for items that read_item has accepted: nothing is checked.
inline Head head(const std::uint8_t* p) {
  const std::uint8_t initial = *p++;
  Head h{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 31), 0, p};
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info < 28) {
    const int width = 1 << (h.info - 24);
    h.argument = load_be(p, width);
    h.next = p + width;
  }
  return h;
}

// Key comparison without a call: keys are a few bytes long.
inline bool same_chars(const std::uint8_t* chars, std::string_view expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (chars[i] != static_cast<std::uint8_t>(expected[i])) return false;
  }
  return true;
}

// Lets the reader hand out items.
struct ItemAccess;

// The end of the accepted item that starts at `p`.
const std::uint8_t* skip(const std::uint8_t* p);

// skip() with the common leaves inline: definite integers and strings, simple values, floats,
// and tag 42 around a definite byte string.
inline const std::uint8_t* skip_leaf_inline(const std::uint8_t* p) {
  const std::uint8_t initial = *p;
  const unsigned major = initial >> 5;
  if ((initial & 31) < 28) {
    if (major <= 1 || major == 7) return head(p).next;
    if (major <= 3) {
      const Head h = head(p);
      return h.next + h.argument;
    }
    if (initial == 0xd8 && p[1] == 42 && (p[2] >> 5) == 2 && (p[2] & 31) < 28) {
      const Head h = head(p + 2);
      return h.next + h.argument;
    }
  }
  return skip(p);
}

}  // namespace detail

class ArrayView;
class MapView;

// One data item that read_item accepted; a view into the caller's buffer.
class Item {
 public:
  Item() = default;

  Type type() const;
  bool is(Type t) const { return type() == t; }

  // Integers: the CBOR argument (see Type) and the value when it fits in 64 signed bits.
  std::uint64_t argument() const { return detail::head(begin_).argument; }
  std::optional<std::int64_t> int64() const;
  // True only for the boolean true (a boolean has a single encoding).
  bool is_true() const { return *begin_ == 0xf5; }
  std::optional<bool> boolean() const;
  double float_value() const;

  // Text and byte strings: a view of the payload when the length is definite; the chunks of an
  // indefinite string are joined into `scratch`, which must outlive the view.
  std::string_view text(std::string& scratch) const;
  Bytes bytes(std::string& scratch) const;
  // Compares a text string's content byte for byte, chunks included; false for other types.
  bool text_equals(std::string_view expected) const;

  std::uint64_t tag_number() const { return argument(); }
  Item tagged() const;

  ArrayView array() const;
  MapView map() const;

  // The item's encoded bytes.
  Bytes raw() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

 private:
  friend class ArrayView;
  friend class MapView;
  template <class Element>
  friend class SequenceIterator;
  friend struct detail::ItemAccess;
  Item(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {}
  // text() of an indefinite string, out of line: they are rare.
  std::string_view joined_text(std::string& scratch) const;
  static Item at(const std::uint8_t* begin) { return {begin, detail::skip_leaf_inline(begin)}; }

  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

struct Pair {
  Item key;
  Item value;
};

// Walks the elements of an array or the pairs of a map in input order.
template <class Element>
class SequenceIterator {
 public:
  struct End {};
  SequenceIterator(const std::uint8_t* first, std::uint64_t count, bool indefinite)
      : next_(first), remaining_(count), indefinite_(indefinite) {
    advance();
  }
  const Element& operator*() const { return current_; }
  const Element* operator->() const { return &current_; }
  SequenceIterator& operator++() {
    advance();
    return *this;
  }
  bool operator==(End) const { return done_; }

 private:
  void advance();

  const std::uint8_t* next_;
  std::uint64_t remaining_;
  bool indefinite_;
  bool done_ = false;
  Element current_{};
};

class ArrayView {
 public:
  using iterator = SequenceIterator<Item>;
  explicit ArrayView(Item array);
  iterator begin() const { return {first_, count_, indefinite_}; }
  // The element count of a definite array; 0 for an indefinite one.
  std::uint64_t definite_size() const { return indefinite_ ? 0 : count_; }
  iterator::End end() const { return {}; }

  // Visits the elements in order with, for a map element, the first values under `keys`. Each
  // map is read once: the lookup also finds where it ends. `visit(element, found)` returns
  // false to stop the walk; so does this function then.
  template <std::size_t N, class Visit>
  bool each_with_fields(const std::string_view (&keys)[N], Visit&& visit) const;

 private:
  const std::uint8_t* first_;
  std::uint64_t count_;
  bool indefinite_;
};

class MapView {
 public:
  using iterator = SequenceIterator<Pair>;
  explicit MapView(Item map);
  iterator begin() const { return {first_, count_, indefinite_}; }
  iterator::End end() const { return {}; }

  // The value of the first pair whose key is the text `key`; later duplicates are never seen.
  std::optional<Item> find(std::string_view key) const;
  // One pass for several keys: found[i] is the first value under keys[i].
  template <std::size_t N>
  void find_all(const std::string_view (&keys)[N], std::optional<Item> (&found)[N]) const {
    look_up<N, true>(keys, found);
  }
  // find_all over every pair, giving the map's end as well: a walk over an array of maps then
  // reads each map once instead of skipping it first.
  template <std::size_t N>
  const std::uint8_t* find_all_to_end(const std::string_view (&keys)[N],
                                      std::optional<Item> (&found)[N]) const {
    return look_up<N, false>(keys, found);
  }

 private:
  template <std::size_t N, bool kStopWhenFound>
  const std::uint8_t* look_up(const std::string_view (&keys)[N],
                              std::optional<Item> (&found)[N]) const {
    std::size_t missing = N;
    const std::uint8_t* p = first_;
    for (std::uint64_t left = count_; indefinite_ ? *p != 0xff : left-- != 0;) {
      const std::uint8_t initial = *p;
      const std::uint8_t* value;
      std::size_t match = N;
      if (initial >= 0x60 && initial < 0x78) {
        // A short definite text, the usual key: compared in place, no walk over it.
        const std::size_t length = initial & 31;
        const std::uint8_t* chars = p + 1;
        value = chars + length;
        for (std::size_t i = 0; i < N; ++i) {
          if (!found[i] && keys[i].size() == length && detail::same_chars(chars, keys[i])) {
            match = i;
            break;
          }
        }
      } else {
        const Item key = Item::at(p);
        value = key.end_;
        for (std::size_t i = 0; i < N && key.is(Type::Text); ++i) {
          if (!found[i] && key.text_equals(keys[i])) {
            match = i;
            break;
          }
        }
      }
      const Item item = Item::at(value);
      if (match != N) {
        found[match] = item;
        if (--missing == 0 && kStopWhenFound) return nullptr;
      }
      p = item.end_;
    }
    return indefinite_ ? p + 1 : p;
  }

  const std::uint8_t* first_;
  std::uint64_t count_;
  bool indefinite_;
};

// The keys of a FieldCapture, prepared once, best as a constant: keys of up to 8 bytes are then
// compared with a key in the input as one 64-bit word.
class CaptureKeys {
 public:
  static constexpr std::size_t kMaxPacked = 16;

  // slot(): no packed key has the slot's length and first byte / more than one has.
  static constexpr std::uint8_t kNoKey = 0;
  static constexpr std::uint8_t kSeveralKeys = 0xff;

  constexpr explicit CaptureKeys(std::span<const std::string_view> names) : names_(names) {
    for (std::size_t i = 0; i < names.size() && i < kMaxPacked; ++i) {
      if (names[i].size() > 8) continue;
      by_length_[names[i].size()] |= static_cast<std::uint16_t>(1u << i);
      // Little-endian memory order, as a key's bytes load from the input.
      for (std::size_t b = 0; b < names[i].size(); ++b) {
        packed_[i] |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(names[i][b])) << (8 * b);
      }
      std::uint8_t& slot = slots_[slot_of(names[i].size(), packed_[i])];
      slot = slot == kNoKey ? static_cast<std::uint8_t>(i + 1) : kSeveralKeys;
    }
  }

  std::span<const std::string_view> names() const { return names_; }
  // Bit i set: packed key i has `length` bytes.
  std::uint16_t with_length(std::size_t length) const { return by_length_[length]; }
  std::uint64_t packed(std::size_t i) const { return packed_[i]; }
  // Which packed key a key of `length` bytes, packed as `word`, can be: kNoKey, kSeveralKeys,
  // or the key's index + 1. Length and first byte tell most small key sets apart, so a lookup
  // usually needs one comparison and no loop.
  std::uint8_t slot(std::size_t length, std::uint64_t word) const {
    return slots_[slot_of(length, word)];
  }

 private:
  static constexpr std::size_t slot_of(std::size_t length, std::uint64_t word) {
    return (static_cast<std::size_t>(word & 0xff) + length * 13) & 63;
  }

  std::span<const std::string_view> names_;
  std::uint16_t by_length_[9] = {};
  std::uint64_t packed_[kMaxPacked] = {};
  std::uint8_t slots_[64] = {};
};

// Keys whose first values read_item notes while it checks a map at the top, which spares the
// caller a second walk. values[i] stays empty when keys->names()[i] is missing or the item is no
// map.
// values must have one slot per key name.
struct FieldCapture {
  const CaptureKeys* keys = nullptr;
  std::span<std::optional<Item>> values;
};

// Reads and checks the one data item that starts at input[0]; raw().size() bytes were used.
// `offset` is added to the positions quoted in failure texts (the input's place in a larger
// message).
Result<Item, std::string> read_item(Bytes input, std::size_t offset = 0, FieldCapture capture = {});

// --- inline views -------------------------------------------------------------------------

inline Type Item::type() const {
  const std::uint8_t initial = *begin_;
  switch (initial >> 5) {
    case 0:
      return Type::Unsigned;
    case 1:
      return Type::Negative;
    case 2:
      return Type::Bytes;
    case 3:
      return Type::Text;
    case 4:
      return Type::Array;
    case 5:
      return Type::Map;
    case 6:
      return Type::Tag;
    default:
      switch (initial) {
        case 0xf4:
          return Type::False;
        case 0xf5:
          return Type::True;
        case 0xf6:
          return Type::Null;
        case 0xf7:
          return Type::Undefined;
        default:
          return Type::Float;  // read_item accepts no other simple value
      }
  }
}

inline std::optional<std::int64_t> Item::int64() const {
  const std::uint8_t major = *begin_ >> 5;
  if (major > 1) return std::nullopt;
  const std::uint64_t arg = argument();
  if (arg > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return major == 0 ? static_cast<std::int64_t>(arg) : -1 - static_cast<std::int64_t>(arg);
}

inline std::optional<bool> Item::boolean() const {
  if (*begin_ == 0xf5) return true;
  if (*begin_ == 0xf4) return false;
  return std::nullopt;
}

inline std::string_view Item::text(std::string& scratch) const {
  const detail::Head h = detail::head(begin_);
  if (h.info != 31) return {reinterpret_cast<const char*>(h.next), h.argument};
  return joined_text(scratch);
}

inline Bytes Item::bytes(std::string& scratch) const {
  const std::string_view content = text(scratch);
  return {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()};
}

inline Item Item::tagged() const {
  return at(detail::head(begin_).next);
}

inline ArrayView Item::array() const {
  return ArrayView(*this);
}
inline MapView Item::map() const {
  return MapView(*this);
}

inline ArrayView::ArrayView(Item array) {
  const detail::Head h = detail::head(array.begin_);
  first_ = h.next;
  count_ = h.argument;
  indefinite_ = h.info == 31;
}

inline MapView::MapView(Item map) {
  const detail::Head h = detail::head(map.begin_);
  first_ = h.next;
  count_ = h.argument;
  indefinite_ = h.info == 31;
}

template <>
inline void SequenceIterator<Item>::advance() {
  if (indefinite_ ? *next_ == 0xff : remaining_-- == 0) {
    done_ = true;
    return;
  }
  current_ = Item::at(next_);
  next_ = current_.raw().data() + current_.raw().size();
}

template <>
inline void SequenceIterator<Pair>::advance() {
  if (indefinite_ ? *next_ == 0xff : remaining_-- == 0) {
    done_ = true;
    return;
  }
  current_.key = Item::at(next_);
  current_.value = Item::at(current_.key.raw().data() + current_.key.raw().size());
  next_ = current_.value.raw().data() + current_.value.raw().size();
}

template <std::size_t N, class Visit>
bool ArrayView::each_with_fields(const std::string_view (&keys)[N], Visit&& visit) const {
  const std::uint8_t* p = first_;
  for (std::uint64_t left = count_; indefinite_ ? *p != 0xff : left-- != 0;) {
    std::optional<Item> found[N];
    Item element;
    if ((*p >> 5) == 5) {
      // A MapView reads only the map's head, so the map's end is not needed to look it up.
      const Item map{p, p};
      element = Item(p, map.map().find_all_to_end(keys, found));
    } else {
      element = Item::at(p);
    }
    if (!visit(element, found)) return false;
    p = element.end_;
  }
  return true;
}

inline bool Item::text_equals(std::string_view expected) const {
  const detail::Head h = detail::head(begin_);
  if (h.major != 3) return false;
  if (h.info != 31) {
    return h.argument == expected.size() &&
           (expected.empty() || std::memcmp(h.next, expected.data(), expected.size()) == 0);
  }
  // Indefinite: compare chunk by chunk.
  const std::uint8_t* p = h.next;
  std::size_t matched = 0;
  while (*p != 0xff) {
    const detail::Head chunk = detail::head(p);
    if (chunk.argument > expected.size() - matched) return false;
    if (chunk.argument != 0 &&
        std::memcmp(chunk.next, expected.data() + matched, chunk.argument) != 0) {
      return false;
    }
    matched += chunk.argument;
    p = chunk.next + chunk.argument;
  }
  return matched == expected.size();
}

inline std::optional<Item> MapView::find(std::string_view key) const {
  for (const Pair& pair : *this) {
    if (pair.key.text_equals(key)) return pair.value;
  }
  return std::nullopt;
}

}  // namespace tarnwell::decode::cbor
