/*
 * Turns a DAG-CBOR block into a RecordValue tree, and prints such a tree as JSON. Decoding walks
 * the block twice: write_record_json first checks all of it, then TreeBuilder reads the same bytes
 * again with one moving pointer and no bounds checks. Any form the writer newly accepts therefore
 * needs a matching branch in TreeBuilder. Maps are sorted by key while the tree is built, so
 * printing just follows the stored order.
 */
#include <algorithm>
#include <cstring>
#include <numeric>

#include "multibase.hpp"
#include "record_writer.hpp"
#include "tarnwell/decode/json_text.hpp"
#include "tarnwell/decode/record.hpp"

namespace tarnwell::decode {
namespace {

// Builds the tree of a block that write_record_json has already accepted, so nothing here can
// fail or run past the end.
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::uint8_t* p) : p_(p) {}

  // Consumes exactly one item and leaves p_ on the byte after it, which is what lets lists and
  // maps call it in a row. The writer's depth budget also bounds this recursion.
  RecordValue read() {
    RecordValue value;
    const std::uint8_t initial = *p_++;
    // Taken before argument() runs, because the bytes after 0xfa or 0xfb are float bits that
    // read_simple consumes itself.
    if ((initial >> 5) == 7) {
      read_simple(initial, value);
      return value;
    }
    const std::uint64_t arg = argument(initial);
    switch (initial >> 5) {
      case 0:
      case 1:
        value.kind = RecordValue::Kind::Integer;
        value.negative = (initial >> 5) == 1;
        // The raw argument: with negative set, the number is -1 - magnitude, so byte 0x20 gives
        // magnitude 0 and means -1.
        value.magnitude = arg;
        break;
      case 2:
        value.kind = RecordValue::Kind::Bytes;
        value.bytes.assign(p_, p_ + arg);
        p_ += arg;
        break;
      case 3:
        value.kind = RecordValue::Kind::Text;
        value.text.assign(reinterpret_cast<const char*>(p_), arg);
        p_ += arg;
        break;
      case 4:
        value.kind = RecordValue::Kind::List;
        value.items.reserve(arg);
        for (std::uint64_t i = 0; i < arg; ++i)
          value.items.push_back(read());
        break;
      case 5:
        read_map(arg, value);
        break;
      default:
        read_link(value);
        break;
    }
    return value;
  }

 private:
  std::uint64_t argument(std::uint8_t initial) {
    const std::uint8_t info = initial & 31;
    if (info < 24) return info;
    // Info 24 to 27 means 1, 2, 4 or 8 big-endian bytes: 0x19 0x01 0x00 has info 25, width 2 and
    // argument 256. The checking pass has rejected 28 to 31.
    const std::size_t width = std::size_t{1} << (info - 24);
    std::uint64_t arg = 0;
    for (std::size_t i = 0; i < width; ++i)
      arg = (arg << 8) | p_[i];
    p_ += width;
    return arg;
  }

  // Null (0xf6) matches no branch and leaves value as it was constructed.
  void read_simple(std::uint8_t initial, RecordValue& value) {
    if (initial == 0xf4 || initial == 0xf5) {
      value.kind = RecordValue::Kind::Boolean;
      value.boolean = initial == 0xf5;
    } else if (initial == 0xfa) {
      std::uint32_t bits = 0;
      for (int i = 0; i < 4; ++i)
        bits = (bits << 8) | *p_++;
      float f;
      std::memcpy(&f, &bits, 4);
      value.kind = RecordValue::Kind::Float;
      value.number = static_cast<double>(f);
    } else if (initial == 0xfb) {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | *p_++;
      value.kind = RecordValue::Kind::Float;
      std::memcpy(&value.number, &bits, 8);
    }
  }

  void read_map(std::uint64_t count, RecordValue& value) {
    value.kind = RecordValue::Kind::Map;
    std::vector<std::string> keys;
    std::vector<RecordValue> items;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t initial = *p_++;
      const std::uint64_t size = argument(initial);
      keys.emplace_back(reinterpret_cast<const char*>(p_), size);
      p_ += size;
      items.push_back(read());
    }
    // Sorting indices keeps each key paired with its item: keys "b", "aa" give order {1, 0}, so
    // "aa" is stored first. Duplicate keys were already rejected, so no ties arise.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
      return keys[a] < keys[b];  // std::string compares bytes as unsigned char
    });
    for (std::size_t i : order) {
      value.keys.push_back(std::move(keys[i]));
      value.items.push_back(std::move(items[i]));
    }
  }

  void read_link(RecordValue& value) {
    // The tag number is already consumed; this reads the head of the byte string that holds the
    // CID.
    const std::uint64_t size = argument(*p_++);
    std::size_t pos = 1;  // past the multibase identity prefix
    value.kind = RecordValue::Kind::Link;
    // Dereferenced unchecked because the writer made the same read_cid call on these bytes and it
    // succeeded.
    value.link = *read_cid({p_, size}, pos);
    p_ += size;
  }

  const std::uint8_t* p_;
};

void append_value(std::string& out, const RecordValue& value) {
  switch (value.kind) {
    case RecordValue::Kind::Null:
      out += "null";
      return;
    case RecordValue::Kind::Boolean:
      out += value.boolean ? "true" : "false";
      return;
    case RecordValue::Kind::Integer: {
      constexpr std::uint64_t int64_limit = std::uint64_t{1} << 63;
      if (!value.negative) {
        append_json_uint(out, value.magnitude);
      } else if (value.magnitude < int64_limit) {
        // Subtracting from -1 stays in range: the largest magnitude here, 2^63 - 1, gives exactly
        // -2^63.
        append_json_int(out, -1 - static_cast<std::int64_t>(value.magnitude));
      } else {
        // Below -2^63: a string, as record_block_to_json writes it.
        out += "\"-";
        // Adding 1 would wrap to 0 here, so the digits of 2^64 are spelled out.
        if (value.magnitude == UINT64_MAX) {
          out += "18446744073709551616";
        } else {
          append_json_uint(out, value.magnitude + 1);
        }
        out += '"';
      }
      return;
    }
    case RecordValue::Kind::Float:
      append_json_double(out, value.number);
      return;
    case RecordValue::Kind::Text:
      append_json_string(out, value.text);
      return;
    case RecordValue::Kind::Bytes:
      out += "{\"$bytes\":\"";
      append_base64_padded(out, value.bytes.data(), value.bytes.size());
      out += "\"}";
      return;
    case RecordValue::Kind::List:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        append_value(out, value.items[i]);
      }
      out += ']';
      return;
    case RecordValue::Kind::Map:
      out += '{';
      // keys and items run in parallel, so keys must be at least as long as items; nothing is
      // sorted or checked for duplicates here.
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, value.keys[i]);
        out += ':';
        append_value(out, value.items[i]);
      }
      out += '}';
      return;
    case RecordValue::Kind::Link:
      out += "{\"$link\":\"";
      append_cid_text(out, value.link);
      out += "\"}";
      return;
  }
}

}  // namespace

Result<RecordValue, DagCborError> decode_record(std::span<const std::uint8_t> block) {
  // One checking pass decides acceptance and the error, exactly as for the JSON path.
  std::string json;
  DagCborError error;
  if (!write_record_json(block, json, error)) return Err{std::move(error)};
  // Reached only after the whole block was accepted, which TreeBuilder's unchecked reads depend
  // on; the JSON text itself is discarded.
  return TreeBuilder(block.data()).read();
}

std::string record_to_json(const RecordValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tarnwell::decode
