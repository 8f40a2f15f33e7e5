#include "tarnwell/decode/record.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "json_escape.hpp"
#include "multibase.hpp"
#include "tarnwell/decode/cid.hpp"
#include "tarnwell/decode/debug_text.hpp"
#include "tarnwell/decode/json_text.hpp"

namespace tarnwell::decode {
namespace {

constexpr int DEPTH_BUDGET = 256;
constexpr std::uint64_t CID_TAG = 42;
// Up to this many members, a key that breaks both sort orders is checked against its siblings
// one by one; larger maps get a hash set.
constexpr std::size_t LINEAR_DUPLICATE_CHECK_LIMIT = 32;

// One map member already written to the output: its key (raw bytes in the block) and where its
// `"key":value` text sits in the output.
struct Member {
  const std::uint8_t* key;
  std::size_t key_size;
  std::size_t begin;
  std::size_t end;
};

int compare_bytewise(const Member& a, const Member& b) {
  const int c = std::memcmp(a.key, b.key, std::min(a.key_size, b.key_size));
  if (c != 0) return c;
  return a.key_size < b.key_size ? -1 : (a.key_size > b.key_size ? 1 : 0);
}

// DAG-CBOR's canonical key order: shorter keys first, then byte-wise.
int compare_canonical(const Member& a, const Member& b) {
  if (a.key_size != b.key_size) return a.key_size < b.key_size ? -1 : 1;
  return std::memcmp(a.key, b.key, a.key_size);
}

std::uint64_t hash_key(const Member& m) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < m.key_size; ++i)
    h = (h ^ m.key[i]) * 0x100000001b3ULL;
  return h ^ (h >> 31);
}

// Kept across calls on each thread so that converting a record allocates nothing but its output:
// the member stack is shared by all open maps (a map's members are pushed only after their values
// are done, so each map's members stay contiguous on top).
struct Scratch {
  std::vector<Member> members;
  std::string reorder;
};

class RecordWriter {
 public:
  RecordWriter(std::span<const std::uint8_t> block, std::string& out, Scratch& scratch)
      : p_(block.data()), end_(block.data() + block.size()), out_(out), scratch_(scratch) {}

  bool convert() {
    if (!write_value(DEPTH_BUDGET)) return false;
    if (p_ != end_) return fail(DagCborError::Kind::TrailingData);
    return true;
  }

  DagCborError& error() { return error_; }

 private:
  bool fail(DagCborError::Kind kind) {
    error_.kind = kind;
    return false;
  }
  bool fail_msg(std::string msg) {
    error_.kind = DagCborError::Kind::Msg;
    error_.msg = std::move(msg);
    return false;
  }
  bool fail_byte(DagCborError::Kind kind, std::uint8_t byte) {
    error_.kind = kind;
    error_.byte = byte;
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // The argument of an initial byte whose additional information is below 31.
  bool read_argument(std::uint8_t initial, std::uint64_t& arg) {
    const std::uint8_t info = initial & 31;
    if (info < 24) {
      arg = info;
      return true;
    }
    if (info > 27) {
      error_.expect_major = static_cast<std::uint8_t>(initial >> 5);
      return fail_byte(DagCborError::Kind::Mismatch, initial);
    }
    const std::size_t width = std::size_t{1} << (info - 24);
    if (remaining() < width) return fail(DagCborError::Kind::Eof);
    arg = 0;
    for (std::size_t i = 0; i < width; ++i)
      arg = (arg << 8) | p_[i];
    p_ += width;
    return true;
  }

  // A definite length followed by that many bytes, which must all be present.
  bool read_span(std::uint8_t initial, const std::uint8_t*& data, std::size_t& size) {
    std::uint64_t length = 0;
    if (!read_argument(initial, length)) return false;
    if (length > remaining()) return fail(DagCborError::Kind::Eof);
    data = p_;
    size = static_cast<std::size_t>(length);
    p_ += size;
    return true;
  }

  bool write_value(int budget) {
    if (budget == 0) return fail(DagCborError::Kind::DepthLimit);
    if (p_ == end_) return fail(DagCborError::Kind::Eof);
    const std::uint8_t initial = *p_++;
    if ((initial & 31) == 31) return fail(DagCborError::Kind::IndefiniteSize);
    switch (initial >> 5) {
      case 0: {
        std::uint64_t arg = 0;
        if (!read_argument(initial, arg)) return false;
        append_json_uint(out_, arg);
        return true;
      }
      case 1: {
        std::uint64_t arg = 0;
        if (!read_argument(initial, arg)) return false;
        write_negative(arg);
        return true;
      }
      case 2: {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!read_span(initial, data, size)) return false;
        out_ += "{\"$bytes\":\"";
        append_base64_padded(out_, data, size);
        out_ += "\"}";
        return true;
      }
      case 3: {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!read_span(initial, data, size)) return false;
        if (!append_json_string_utf8(out_, data, data + size)) {
          return fail(DagCborError::Kind::InvalidUtf8);
        }
        return true;
      }
      case 4:
        return write_list(initial, budget);
      case 5:
        return write_map(initial, budget);
      case 6:
        return write_link(initial);
      default:
        return write_simple(initial);
    }
  }

  // Major type 1 is -1 - arg, down to -2^64; below -2^63 it leaves the signed 64-bit range and
  // becomes a string so that no reader silently rounds it.
  void write_negative(std::uint64_t arg) {
    constexpr std::uint64_t int64_limit = std::uint64_t{1} << 63;
    const bool as_string = arg >= int64_limit;
    if (as_string) out_.push_back('"');
    out_.push_back('-');
    if (arg == UINT64_MAX) {
      out_ += "18446744073709551616";
    } else {
      append_json_uint(out_, arg + 1);
    }
    if (as_string) out_.push_back('"');
  }

  bool write_list(std::uint8_t initial, int budget) {
    std::uint64_t count = 0;
    if (!read_argument(initial, count)) return false;
    out_.push_back('[');
    // Every element takes at least one byte, so a huge count runs into Eof, not a long loop.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.push_back(',');
      if (!write_value(budget - 1)) return false;
    }
    out_.push_back(']');
    return true;
  }

  bool write_key(Member& member) {
    if (p_ == end_) return fail(DagCborError::Kind::Eof);
    const std::uint8_t initial = *p_++;
    if ((initial & 31) == 31) return fail(DagCborError::Kind::IndefiniteSize);
    if ((initial >> 5) != 3) {
      error_.expect_major = 3;
      return fail_byte(DagCborError::Kind::Mismatch, initial);
    }
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!read_span(initial, data, size)) return false;
    if (!append_json_string_utf8(out_, data, data + size)) {
      return fail(DagCborError::Kind::InvalidUtf8);
    }
    member.key = data;
    member.key_size = size;
    return true;
  }

  bool write_map(std::uint8_t initial, int budget) {
    std::uint64_t count = 0;
    if (!read_argument(initial, count)) return false;
    out_.push_back('{');
    const std::size_t body_begin = out_.size();
    const std::size_t first = scratch_.members.size();
    bool bytewise_sorted = true;
    bool canonical_sorted = true;
    std::vector<std::uint32_t> key_set;  // only for large maps with keys out of both orders

    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.push_back(',');
      Member member{nullptr, 0, out_.size(), 0};
      if (!write_key(member)) return false;
      out_.push_back(':');
      if (!write_value(budget - 1)) return false;
      member.end = out_.size();

      // Duplicates are reported as soon as the repeated key's value has been read, like a
      // decoder that inserts each pair into a map as it goes.
      if (i > 0) {
        const Member& last = scratch_.members.back();
        const int bytewise = compare_bytewise(last, member);
        if (bytewise == 0) return fail_msg("Duplicate map key");
        const bool after_bytewise = bytewise_sorted && bytewise < 0;
        const bool after_canonical = canonical_sorted && compare_canonical(last, member) < 0;
        bytewise_sorted = after_bytewise;
        canonical_sorted = after_canonical;
        // A key beyond the last in an order that all earlier keys keep is new; otherwise look.
        if (!after_bytewise && !after_canonical && is_duplicate(first, member, key_set)) {
          return fail_msg("Duplicate map key");
        }
      }
      scratch_.members.push_back(member);
      if (!key_set.empty()) add_key(key_set, first, scratch_.members.size() - 1);
    }

    if (!bytewise_sorted) reorder_members(first, body_begin);
    scratch_.members.resize(first);
    out_.push_back('}');
    return true;
  }

  bool is_duplicate(std::size_t first, const Member& member, std::vector<std::uint32_t>& key_set) {
    const std::size_t count = scratch_.members.size() - first;
    if (key_set.empty()) {
      if (count <= LINEAR_DUPLICATE_CHECK_LIMIT) {
        for (std::size_t i = first; i < scratch_.members.size(); ++i) {
          if (compare_bytewise(scratch_.members[i], member) == 0) return true;
        }
        return false;
      }
      for (std::size_t i = first; i < scratch_.members.size(); ++i)
        add_key(key_set, first, i);
    }
    const std::size_t mask = key_set.size() - 1;
    for (std::size_t slot = hash_key(member) & mask; key_set[slot] != 0; slot = (slot + 1) & mask) {
      if (compare_bytewise(scratch_.members[first + key_set[slot] - 1], member) == 0) return true;
    }
    return false;
  }

  // Open addressing over member indices (1-based, 0 = empty); the table size is a power of two
  // kept at least twice the member count.
  void add_key(std::vector<std::uint32_t>& key_set, std::size_t first, std::size_t index) {
    const std::size_t members = index - first + 1;
    if (members * 2 > key_set.size()) {
      std::size_t size = 64;
      while (size < members * 4)
        size *= 2;
      key_set.assign(size, 0);
      for (std::size_t i = first; i < index; ++i)
        place_key(key_set, first, i);
    }
    place_key(key_set, first, index);
  }

  void place_key(std::vector<std::uint32_t>& key_set, std::size_t first, std::size_t index) {
    const std::size_t mask = key_set.size() - 1;
    std::size_t slot = hash_key(scratch_.members[index]) & mask;
    while (key_set[slot] != 0)
      slot = (slot + 1) & mask;
    key_set[slot] = static_cast<std::uint32_t>(index - first + 1);
  }

  // Members were written in input order; rewrite them in byte-wise key order.
  void reorder_members(std::size_t first, std::size_t body_begin) {
    const auto begin = scratch_.members.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, scratch_.members.end(),
              [](const Member& a, const Member& b) { return compare_bytewise(a, b) < 0; });
    scratch_.reorder.assign(out_, body_begin, std::string::npos);
    out_.resize(body_begin);
    for (auto it = begin; it != scratch_.members.end(); ++it) {
      if (it != begin) out_.push_back(',');
      out_.append(scratch_.reorder, it->begin - body_begin, it->end - it->begin);
    }
  }

  bool write_link(std::uint8_t initial) {
    std::uint64_t tag = 0;
    if (!read_argument(initial, tag)) return false;
    if (tag != CID_TAG) {
      error_.name = "CBOR tag";
      return fail_byte(DagCborError::Kind::TypeMismatch, static_cast<std::uint8_t>(tag));
    }
    if (p_ == end_) return fail(DagCborError::Kind::Eof);
    const std::uint8_t item = *p_;
    if ((item >> 5) != 2) return fail_byte(DagCborError::Kind::Unsupported, item);
    ++p_;
    if ((item & 31) == 31) return fail(DagCborError::Kind::IndefiniteSize);
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!read_span(item, data, size)) return false;
    // Links carry the multibase identity prefix 0x00 before the binary CID.
    if (size < 2 || data[0] != 0) return fail_msg("Invalid CID");
    std::size_t pos = 1;
    auto cid = read_cid({data, size}, pos);
    if (!cid) {
      std::string msg = "Failed to deserialize CID: ";
      msg += cid.error();
      return fail_msg(std::move(msg));
    }
    out_ += "{\"$link\":\"";
    append_cid_text(out_, *cid);
    out_ += "\"}";
    return true;
  }

  bool write_simple(std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        out_ += "false";
        return true;
      case 0xf5:
        out_ += "true";
        return true;
      case 0xf6:
        out_ += "null";
        return true;
      case 0xfa: {
        if (remaining() < 4) return fail(DagCborError::Kind::Eof);
        const std::uint32_t bits = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) |
                                   (std::uint32_t{p_[2]} << 8) | p_[3];
        p_ += 4;
        float value;
        std::memcpy(&value, &bits, 4);
        append_json_double(out_, static_cast<double>(value));
        return true;
      }
      case 0xfb: {
        if (remaining() < 8) return fail(DagCborError::Kind::Eof);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
          bits = (bits << 8) | p_[i];
        p_ += 8;
        double value;
        std::memcpy(&value, &bits, 8);
        append_json_double(out_, value);
        return true;
      }
      default:
        return fail_byte(DagCborError::Kind::Unsupported, initial);
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::string& out_;
  Scratch& scratch_;
  DagCborError error_;
};

}  // namespace

std::string DagCborError::diagnostic() const {
  std::string out;
  auto field = [&out](std::string_view label, std::uint64_t value) {
    out += label;
    out += std::to_string(value);
  };
  switch (kind) {
    case Kind::Msg:
      out = "Msg(";
      append_debug_quoted(out, msg);
      out += ")";
      break;
    case Kind::Read:
      out = "Read";
      break;
    case Kind::Eof:
      out = "Eof";
      break;
    case Kind::Mismatch:
      out = "Mismatch {";
      field(" expect_major: ", expect_major);
      field(", byte: ", byte);
      out += " }";
      break;
    case Kind::TypeMismatch:
      out = "TypeMismatch { name: ";
      append_debug_quoted(out, name);
      field(", byte: ", byte);
      out += " }";
      break;
    case Kind::CastOverflow:
      out = "CastOverflow";
      break;
    case Kind::Overflow:
    case Kind::RequireBorrowed:
      out = kind == Kind::Overflow ? "Overflow { name: " : "RequireBorrowed { name: ";
      append_debug_quoted(out, name);
      out += " }";
      break;
    case Kind::RequireLength:
      out = "RequireLength { name: ";
      append_debug_quoted(out, name);
      field(", expect: ", expect);
      field(", value: ", value);
      out += " }";
      break;
    case Kind::InvalidUtf8:
      out = "InvalidUtf8";
      break;
    case Kind::Unsupported:
      out = "Unsupported {";
      field(" byte: ", byte);
      out += " }";
      break;
    case Kind::DepthLimit:
      out = "DepthLimit";
      break;
    case Kind::TrailingData:
      out = "TrailingData";
      break;
    case Kind::IndefiniteSize:
      out = "IndefiniteSize";
      break;
  }
  return out;
}

Result<std::string, DagCborError> record_block_to_json(std::span<const std::uint8_t> block) {
  // Base64 and escapes grow the text a little; most records need no second allocation.
  std::string out;
  out.reserve(block.size() + block.size() / 4 + 16);
  thread_local Scratch scratch;
  RecordWriter writer(block, out, scratch);
  const bool ok = writer.convert();
  scratch.members.clear();
  // A pathological record may have grown the scratch space; do not keep that much per thread.
  constexpr std::size_t keep_bytes = 1 << 20;
  if (scratch.reorder.capacity() > keep_bytes) std::string().swap(scratch.reorder);
  if (scratch.members.capacity() * sizeof(Member) > keep_bytes) {
    std::vector<Member>().swap(scratch.members);
  }
  if (!ok) return Err{std::move(writer.error())};
  return out;
}

std::string encode_base64_padded(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  append_base64_padded(out, bytes.data(), bytes.size());
  return out;
}

}  // namespace tarnwell::decode
