/*
 * Builds a tree of CBOR values and serialises it by recursion. The static factories set a kind and
 * the one field that kind uses: number_ for integers and booleans, data_ for text, bytes and
 * links, items_ or members_ for containers. encode switches on the kind, writes a head through
 * put_head and then the payload, appending to the caller's string so that nested values need no
 * buffers of their own. Map members are sorted when the map is built, so encode can write them as
 * stored.
 */
#include "dag_cbor.hpp"

#include <algorithm>

namespace tarnwell::synth {

// The major type fills the top three bits of the first byte, and the low five hold either the
// argument itself (below 24) or a code for how many big-endian bytes follow. Text of 500 bytes has
// major type 3 and starts 0x79 0x01 0xF4.
void put_head(std::string& out, int major, std::uint64_t argument) {
  const auto initial = static_cast<char>(major << 5);
  int width = 0;
  if (argument < 24) {
    out.push_back(static_cast<char>(initial | argument));
    return;
  }
  if (argument <= 0xff) {
    out.push_back(static_cast<char>(initial | 24));
    width = 1;
  } else if (argument <= 0xffff) {
    out.push_back(static_cast<char>(initial | 25));
    width = 2;
  } else if (argument <= 0xffffffff) {
    out.push_back(static_cast<char>(initial | 26));
    width = 4;
  } else {
    out.push_back(static_cast<char>(initial | 27));
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<char>(argument >> (8 * i)));
}

void put_text(std::string& out, std::string_view text) {
  put_head(out, 3, text.size());
  out += text;
}

Value Value::integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  // CBOR stores a negative n as -1 - n, so -500 is kept as 499. This form cannot overflow, even
  // for the lowest int64, where plain negation would.
  return negative(static_cast<std::uint64_t>(-1 - value));
}

Value Value::unsigned_integer(std::uint64_t value) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.number_ = value;
  return v;
}

Value Value::negative(std::uint64_t argument) {
  Value v;
  v.kind_ = Kind::Negative;
  v.number_ = argument;
  return v;
}

Value Value::text(std::string value) {
  Value v;
  v.kind_ = Kind::Text;
  v.data_ = std::move(value);
  return v;
}

Value Value::bytes(std::string value) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.data_ = std::move(value);
  return v;
}

Value Value::link(std::string cid) {
  Value v;
  v.kind_ = Kind::Link;
  v.data_ = std::move(cid);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::map(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Map;
  v.members_ = std::move(members);
  // Equal keys are neither merged nor rejected, so callers must pass distinct ones.
  std::sort(v.members_.begin(), v.members_.end(), [](const Member& a, const Member& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  return v;
}

Value Value::boolean(bool value) {
  Value v;
  v.kind_ = Kind::Bool;
  v.number_ = value ? 1 : 0;
  return v;
}

Value Value::null() {
  // A default-constructed Value is already null.
  return Value{};
}

void Value::encode(std::string& out) const {
  switch (kind_) {
    case Kind::Unsigned:
      put_head(out, 0, number_);
      break;
    case Kind::Negative:
      put_head(out, 1, number_);
      break;
    case Kind::Text:
      put_text(out, data_);
      break;
    case Kind::Bytes:
      put_head(out, 2, data_.size());
      out += data_;
      break;
    case Kind::Link:
      put_head(out, 6, 42);
      // The byte string's length counts the leading zero byte as well: a 36-byte CID is announced
      // as 37.
      put_head(out, 2, data_.size() + 1);
      out.push_back('\0');
      out += data_;
      break;
    case Kind::Array:
      put_head(out, 4, items_.size());
      for (const Value& item : items_)
        item.encode(out);
      break;
    case Kind::Map:
      put_head(out, 5, members_.size());
      for (const auto& [key, value] : members_) {
        put_text(out, key);
        value.encode(out);
      }
      break;
    case Kind::Bool:
      out.push_back(number_ ? '\xf5' : '\xf4');
      break;
    case Kind::Null:
      out.push_back('\xf6');
      break;
  }
}

std::string Value::encoded() const {
  std::string out;
  encode(out);
  return out;
}

}  // namespace tarnwell::synth
