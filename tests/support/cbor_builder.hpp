/*
 * Builds CBOR items, CIDs and CAR files as byte vectors for tests. Each item starts with the bytes
 * from head(), and containers append children that were encoded beforehand, so nested calls build
 * a document from the inside out. Nothing is sorted or validated, which lets a test produce input
 * that a strict decoder refuses. The helpers share no mutable state and can be called in any
 * order.
 */
#pragma once
// Hand-built CBOR for tests: each helper returns the encoded bytes of one item.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::testing {

using Cbor = std::vector<std::uint8_t>;

// Writes the major type in the top three bits and the argument in its shortest form. Below 24 it
// fits in the first byte; otherwise 24 to 27 there announce 1, 2, 4 or 8 more bytes. head(0, 300)
// gives 19 01 2c.
inline Cbor head(int major, std::uint64_t argument) {
  Cbor out;
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int width = 0;
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(initial | argument));
  } else if (argument <= 0xff) {
    out.push_back(initial | 24);
    width = 1;
  } else if (argument <= 0xffff) {
    out.push_back(initial | 25);
    width = 2;
  } else if (argument <= 0xffffffff) {
    out.push_back(initial | 26);
    width = 4;
  } else {
    out.push_back(initial | 27);
    width = 8;
  }
  // Most significant byte first, as CBOR requires. With width 0 the loop does not run.
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  return out;
}

// Joins bytes without adding a head, so the result is a sequence of items and not an array.
inline Cbor cat(std::initializer_list<Cbor> parts) {
  Cbor out;
  for (const Cbor& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Cbor uint(std::uint64_t value) {
  return head(0, value);
}
// CBOR stores a negative n as -1 - n, so -500 is written with argument 499. This form cannot
// overflow, even for the lowest int64.
inline Cbor integer(std::int64_t value) {
  return value >= 0 ? head(0, static_cast<std::uint64_t>(value))
                    : head(1, static_cast<std::uint64_t>(-1 - value));
}
inline Cbor text(std::string_view value) {
  Cbor out = head(3, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
inline Cbor bytes(const std::vector<std::uint8_t>& value) {
  Cbor out = head(2, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// The head counts list elements, so each must be exactly one encoded item; two items joined by
// cat() would count as one.
inline Cbor array(std::initializer_list<Cbor> items) {
  Cbor out = head(4, items.size());
  for (const Cbor& item : items)
    out.insert(out.end(), item.begin(), item.end());
  return out;
}
inline Cbor array(const std::vector<Cbor>& items) {
  Cbor out = head(4, items.size());
  for (const Cbor& item : items)
    out.insert(out.end(), item.begin(), item.end());
  return out;
}
// Pairs with text keys, in the given order (duplicates allowed).
inline Cbor map(std::initializer_list<std::pair<std::string_view, Cbor>> pairs) {
  // The count includes repeated keys. A single pair of "a" and null gives a1 61 61 f6.
  Cbor out = head(5, pairs.size());
  for (const auto& [key, value] : pairs) {
    const Cbor k = text(key);
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}
// A tag has no length of its own and applies to the one item after it. Number 42 gives the head d8
// 2a.
inline Cbor tag(std::uint64_t number, const Cbor& item) {
  return cat({head(6, number), item});
}
inline const Cbor kTrue{0xf5};
inline const Cbor kFalse{0xf4};
inline const Cbor kNull{0xf6};

inline Cbor from_hex(std::string_view hex) {
  Cbor out;
  // Holds the first digit of a pair, or -1 when none is waiting. Separators leave it alone, so "a
  // 1" is still one byte, and an unpaired last digit adds nothing.
  int high = -1;
  for (char c : hex) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      continue;  // spaces and separators
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

// A CIDv1 (dag-cbor, sha2-256) whose 32 digest bytes are all `fill`, in binary form.
inline std::vector<std::uint8_t> cid_v1(std::uint8_t fill) {
  // Four prefix bytes and 32 digest bytes. The digest is filler and not the hash of any block, so
  // different fill values simply give distinct CIDs.
  std::vector<std::uint8_t> out(36, fill);
  out[0] = 0x01;
  out[1] = 0x71;
  out[2] = 0x12;
  out[3] = 0x20;
  return out;
}

// CARv1 bytes: an opaque header, then one section per (cid, data) block.
inline std::vector<std::uint8_t> car(
    std::initializer_list<std::pair<std::vector<std::uint8_t>, Cbor>> blocks) {
  // Unsigned LEB128: seven bits at a time, lowest first, with the top bit set while more follow.
  // 300 becomes ac 02.
  auto varint = [](std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
  };
  const Cbor header = map({{"roots", array({})}, {"version", uint(1)}});
  std::vector<std::uint8_t> out;
  varint(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  for (const auto& [cid, data] : blocks) {
    // The section length covers the CID and the data together; a reader finds where the data
    // starts by parsing the CID.
    varint(out, cid.size() + data.size());
    out.insert(out.end(), cid.begin(), cid.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

}  // namespace tarnwell::testing
