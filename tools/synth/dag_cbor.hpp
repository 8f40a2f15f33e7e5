#pragma once
// A small DAG-CBOR value tree for building blocks and frame parts ahead of time. Encoding writes
// maps in canonical key order (shorter keys first, then bytewise), minimal-length heads, and
// links as tag 42 over a 0x00-prefixed binary CID.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::synth {

void put_head(std::string& out, int major, std::uint64_t argument);
void put_text(std::string& out, std::string_view text);

class Value {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, Text, Bytes, Link, Array, Map, Bool, Null };
  using Member = std::pair<std::string, Value>;

  static Value integer(std::int64_t value);
  static Value unsigned_integer(std::uint64_t value);
  // -1 - argument: reaches down to -2^64.
  static Value negative(std::uint64_t argument);
  static Value text(std::string value);
  static Value bytes(std::string value);
  // `cid` is a binary CID (version, codec, multihash).
  static Value link(std::string cid);
  static Value array(std::vector<Value> items);
  static Value map(std::vector<Member> members);
  static Value boolean(bool value);
  static Value null();

  void encode(std::string& out) const;
  std::string encoded() const;

 private:
  Kind kind_ = Kind::Null;
  std::uint64_t number_ = 0;
  std::string data_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace tarnwell::synth
