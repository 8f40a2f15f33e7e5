#include "record_writer.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "cid_text.hpp"
#include "json_write.hpp"
#include "multibase.hpp"

namespace tarnwell::decode {
namespace {

constexpr int DEPTH_BUDGET = 256;
constexpr std::uint64_t CID_TAG = 42;
// Up to this many members, a key that breaks both sort orders is checked against its siblings
// one by one; larger maps get a hash set.
constexpr std::size_t LINEAR_DUPLICATE_CHECK_LIMIT = 32;
// Up to this many members, insertion sort beats std::sort.
constexpr std::size_t INSERTION_SORT_LIMIT = 16;
constexpr std::size_t MAX_LINK_SIZE = 14 + MAX_CID_TEXT_SIZE;  // {"$link":"..."}

// One map member already written: its key (raw bytes in the block) and where its `"key":value`
// text sits in the output (offsets, since the output buffer may move).
struct Member {
  const std::uint8_t* key;
  std::size_t key_size;
  std::size_t begin;
  std::size_t end;
};

int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// A key as its raw bytes in the block.
struct Key {
  const std::uint8_t* bytes;
  std::size_t size;
};

// Keys are short ("$type", "createdAt"), so a plain loop beats a memcmp call.
int compare_bytewise(Key a, Key b) {
  const int c = compare_bytes(a.bytes, b.bytes, std::min(a.size, b.size));
  if (c != 0) return c;
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}
int compare_bytewise(const Member& a, const Member& b) {
  return compare_bytewise(Key{a.key, a.key_size}, Key{b.key, b.key_size});
}

// DAG-CBOR's canonical key order: shorter keys first, then byte-wise.
int compare_canonical(Key a, Key b) {
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  return compare_bytes(a.bytes, b.bytes, a.size);
}

Key key_of(const Member& member) {
  return {member.key, member.key_size};
}

std::uint64_t hash_key(Key key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < key.size; ++i)
    h = (h ^ key.bytes[i]) * 0x100000001b3ULL;
  return h ^ (h >> 31);
}

// The byte-wise order of a small map's members, remembered by the shape of its keys (count,
// lengths, first bytes). Records of one type repeat their keys, so an order found once is
// checked for the next map of that shape (count - 1 comparisons that nearly always go the same
// way) instead of found again by a sort whose branches depend on the keys.
struct MemberOrderCache {
  struct Entry {
    std::uint64_t shape = 0;  // 0: empty
    std::uint8_t count = 0;
    std::uint8_t order[INSERTION_SORT_LIMIT] = {};
  };
  Entry entries[64];
};

// Kept across calls on each thread so that a conversion allocates nothing but its result. The
// member stack is shared by all open maps: a map's members are pushed only after their values
// are done, so each map's members stay contiguous on top.
struct Scratch {
  std::vector<Member> members;
  std::vector<char> reorder;
  MemberOrderCache orders;
};

// Where the text goes: a buffer that the writer fills from `base` up to `limit`, and asks to grow
// (keeping what it holds, perhaps moving it) when it needs more.
struct Output {
  char* base;
  char* limit;
  // Room for `size` bytes in all, the first `written` kept; updates base and limit.
  void (*grow)(Output& output, std::size_t written, std::size_t size);
  void* sink;
};

class RecordWriter {
 public:
  RecordWriter(std::span<const std::uint8_t> block, Scratch& scratch, Output& output,
               DagCborError& error)
      : p_(block.data()),
        end_(block.data() + block.size()),
        scratch_(scratch),
        output_(output),
        error_(error),
        cur_(output.base),
        limit_(output.limit) {}

  bool convert() {
    if (!write_value(DEPTH_BUDGET)) return false;
    if (p_ != end_) return fail(DagCborError::Kind::TrailingData);
    return true;
  }

  // Where the text ends, in the output's buffer.
  char* end() const { return cur_; }

 private:
  // --- output ----------------------------------------------------------------------------------

  // Makes room for `n` more bytes and returns where they go.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - cur_) < n) grow(n);
    return cur_;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = offset();
    const std::size_t size = static_cast<std::size_t>(limit_ - output_.base);
    output_.grow(output_, used, std::max(size * 2, used + n + 256));
    cur_ = output_.base + used;
    limit_ = output_.limit;
  }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - output_.base); }
  void put(char c) {
    *room(1) = c;
    ++cur_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    cur_ += s.size();
  }

  // --- errors ----------------------------------------------------------------------------------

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

  // --- input -----------------------------------------------------------------------------------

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

  // A definite length, checked against what remains before anything is reserved or copied.
  bool read_span(std::uint8_t initial, const std::uint8_t*& data, std::size_t& size) {
    std::uint64_t length = 0;
    if (!read_argument(initial, length)) return false;
    if (length > remaining()) return fail(DagCborError::Kind::Eof);
    data = p_;
    size = static_cast<std::size_t>(length);
    p_ += size;
    return true;
  }

  // --- values ----------------------------------------------------------------------------------

  bool write_value(int budget) {
    if (budget == 0) return fail(DagCborError::Kind::DepthLimit);
    if (p_ == end_) return fail(DagCborError::Kind::Eof);
    const std::uint8_t initial = *p_++;
    if ((initial & 31) == 31) return fail(DagCborError::Kind::IndefiniteSize);
    // Texts are most of a record's values: a direct branch to them mispredicts less often than
    // the switch's indirect jump.
    if ((initial >> 5) == 3) return write_text(initial);
    switch (initial >> 5) {
      case 0: {
        std::uint64_t arg = 0;
        if (!read_argument(initial, arg)) return false;
        cur_ = write_json_uint(room(MAX_NUMBER_SIZE), arg);
        return true;
      }
      case 1: {
        std::uint64_t arg = 0;
        if (!read_argument(initial, arg)) return false;
        write_negative(arg);
        return true;
      }
      case 2:
        return write_bytes(initial);
      case 3:
        return write_text(initial);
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
    char* dst = room(MAX_NUMBER_SIZE + 2);
    if (as_string) *dst++ = '"';
    *dst++ = '-';
    if (arg == UINT64_MAX) {
      constexpr std::string_view two_to_64 = "18446744073709551616";
      std::memcpy(dst, two_to_64.data(), two_to_64.size());
      dst += two_to_64.size();
    } else {
      dst = write_json_uint(dst, arg + 1);
    }
    if (as_string) *dst++ = '"';
    cur_ = dst;
  }

  [[gnu::always_inline]] bool write_text(std::uint8_t initial) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!read_span(initial, data, size)) return false;
    char* end = write_json_string_utf8(room(max_json_string_room(size)), data, data + size, end_);
    if (end == nullptr) return fail(DagCborError::Kind::InvalidUtf8);
    cur_ = end;
    return true;
  }

  bool write_bytes(std::uint8_t initial) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!read_span(initial, data, size)) return false;
    constexpr std::string_view open = "{\"$bytes\":\"";
    char* dst = room(open.size() + base64_padded_size(size) + 2);
    std::memcpy(dst, open.data(), open.size());
    dst = write_base64_padded(dst + open.size(), data, size);
    *dst++ = '"';
    *dst++ = '}';
    cur_ = dst;
    return true;
  }

  bool write_list(std::uint8_t initial, int budget) {
    std::uint64_t count = 0;
    if (!read_argument(initial, count)) return false;
    put('[');
    // Every element takes at least one byte, so a huge count runs into Eof, not a long loop.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) put(',');
      if (!write_value(budget - 1)) return false;
    }
    put(']');
    return true;
  }

  // Sets key/key_size to the key's raw bytes.
  bool write_key(const std::uint8_t*& key, std::size_t& key_size) {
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
    char* end =
        write_json_string_utf8(room(max_json_string_room(size) + 1), data, data + size, end_);
    if (end == nullptr) return fail(DagCborError::Kind::InvalidUtf8);
    *end++ = ':';
    cur_ = end;
    key = data;
    key_size = size;
    return true;
  }

  bool write_map(std::uint8_t initial, int budget) {
    std::uint64_t count = 0;
    if (!read_argument(initial, count)) return false;
    put('{');
    const std::size_t body_begin = offset();
    const std::size_t first = scratch_.members.size();
    bool bytewise_sorted = true;
    bool canonical_sorted = true;
    std::vector<std::uint32_t> key_set;  // only for large maps with keys out of both orders

    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) put(',');
      const std::size_t begin = offset();
      Key key{nullptr, 0};
      if (!write_key(key.bytes, key.size)) return false;
      if (!write_value(budget - 1)) return false;

      // Duplicates are reported as soon as the repeated key's value has been read, like a
      // decoder that inserts each pair into a map as it goes.
      if (i > 0) {
        const Key last = key_of(scratch_.members.back());
        const int bytewise = compare_bytewise(last, key);
        if (bytewise == 0) return fail_msg("Duplicate map key");
        const bool after_bytewise = bytewise_sorted && bytewise < 0;
        const bool after_canonical = canonical_sorted && compare_canonical(last, key) < 0;
        bytewise_sorted = after_bytewise;
        canonical_sorted = after_canonical;
        // A key beyond the last in an order that all earlier keys keep is new; otherwise look.
        if (!after_bytewise && !after_canonical && is_duplicate(first, key, key_set)) {
          return fail_msg("Duplicate map key");
        }
      }
      // Built here from scalars: a Member kept in memory for the comparisons above and then
      // copied whole stalled on store forwarding.
      scratch_.members.push_back(Member{key.bytes, key.size, begin, offset()});
      if (!key_set.empty()) add_key(key_set, first, scratch_.members.size() - 1);
    }

    if (!bytewise_sorted) reorder_members(first, body_begin);
    scratch_.members.resize(first);
    put('}');
    return true;
  }

  bool is_duplicate(std::size_t first, Key key, std::vector<std::uint32_t>& key_set) {
    const std::size_t count = scratch_.members.size() - first;
    if (key_set.empty()) {
      if (count <= LINEAR_DUPLICATE_CHECK_LIMIT) {
        for (std::size_t i = first; i < scratch_.members.size(); ++i) {
          if (compare_bytewise(key_of(scratch_.members[i]), key) == 0) return true;
        }
        return false;
      }
      for (std::size_t i = first; i < scratch_.members.size(); ++i)
        add_key(key_set, first, i);
    }
    const std::size_t mask = key_set.size() - 1;
    for (std::size_t slot = hash_key(key) & mask; key_set[slot] != 0; slot = (slot + 1) & mask) {
      if (compare_bytewise(key_of(scratch_.members[first + key_set[slot] - 1]), key) == 0) {
        return true;
      }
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
    std::size_t slot = hash_key(key_of(scratch_.members[index])) & mask;
    while (key_set[slot] != 0)
      slot = (slot + 1) & mask;
    key_set[slot] = static_cast<std::uint32_t>(index - first + 1);
  }

  // Members were written in input order; rewrite them in byte-wise key order. The text keeps its
  // length, so it is rewritten in place from a copy.
  void reorder_members(std::size_t first, std::size_t body_begin) {
    const Member* const members = scratch_.members.data() + first;
    const std::size_t count = scratch_.members.size() - first;
    if (count > INSERTION_SORT_LIMIT) {
      std::sort(scratch_.members.begin() + static_cast<std::ptrdiff_t>(first),
                scratch_.members.end(),
                [](const Member& a, const Member& b) { return compare_bytewise(a, b) < 0; });
      rewrite_in_order(members, count, nullptr, body_begin);
      return;
    }
    std::uint8_t order[INSERTION_SORT_LIMIT] = {};
    find_order(members, count, order);
    rewrite_in_order(members, count, order, body_begin);
  }

  // order[i]: the index of the member that goes i-th, taken from the cache when it holds a
  // checked order for this shape of keys, else sorted and remembered.
  void find_order(const Member* members, std::size_t count, std::uint8_t* order) {
    std::uint64_t shape = count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t first_byte = members[i].key_size > 0 ? members[i].key[0] : 0;
      shape = (shape ^ (members[i].key_size << 8 | first_byte)) * 0x9e3779b97f4a7c15ULL;
    }
    shape |= 1;
    MemberOrderCache::Entry& entry = scratch_.orders.entries[shape >> 58];
    if (entry.shape == shape && entry.count == count) {
      bool ascending = true;
      for (std::size_t i = 1; i < count && ascending; ++i) {
        ascending = compare_bytewise(members[entry.order[i - 1]], members[entry.order[i]]) < 0;
      }
      if (ascending) {
        // Whole arrays: a fixed-size copy is one move, a copy of `count` bytes a library call
        // that cost more than the sort it saves.
        std::memcpy(order, entry.order, INSERTION_SORT_LIMIT);
        return;
      }
    }
    for (std::size_t i = 0; i < count; ++i)
      order[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint8_t moving = order[i];
      std::size_t hole = i;
      for (; hole > 0 && compare_bytewise(members[moving], members[order[hole - 1]]) < 0; --hole) {
        order[hole] = order[hole - 1];
      }
      order[hole] = moving;
    }
    entry.shape = shape;
    entry.count = static_cast<std::uint8_t>(count);
    std::memcpy(entry.order, order, INSERTION_SORT_LIMIT);
  }

  // Rewrites the body with the members in `order`, or as they stand when it is null.
  void rewrite_in_order(const Member* members, std::size_t count, const std::uint8_t* order,
                        std::size_t body_begin) {
    char* const body = output_.base + body_begin;
    const std::size_t body_size = offset() - body_begin;
    scratch_.reorder.resize(std::max(scratch_.reorder.size(), body_size));
    std::memcpy(scratch_.reorder.data(), body, body_size);
    char* dst = body;
    for (std::size_t i = 0; i < count; ++i) {
      const Member& member = members[order != nullptr ? order[i] : i];
      if (i > 0) *dst++ = ',';
      std::memcpy(dst, scratch_.reorder.data() + (member.begin - body_begin),
                  member.end - member.begin);
      dst += member.end - member.begin;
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
    room(MAX_LINK_SIZE);
    put("{\"$link\":\"");
    cur_ = write_cid_text(cur_, *cid);
    put("\"}");
    return true;
  }

  bool write_simple(std::uint8_t initial) {
    switch (initial) {
      case 0xf4:
        put("false");
        return true;
      case 0xf5:
        put("true");
        return true;
      case 0xf6:
        put("null");
        return true;
      case 0xfa: {
        if (remaining() < 4) return fail(DagCborError::Kind::Eof);
        const std::uint32_t bits = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) |
                                   (std::uint32_t{p_[2]} << 8) | p_[3];
        p_ += 4;
        float value;
        std::memcpy(&value, &bits, 4);
        cur_ = write_json_double(room(MAX_NUMBER_SIZE), static_cast<double>(value));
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
        cur_ = write_json_double(room(MAX_NUMBER_SIZE), value);
        return true;
      }
      default:
        return fail_byte(DagCborError::Kind::Unsupported, initial);
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  Scratch& scratch_;
  Output& output_;
  DagCborError& error_;
  char* cur_;
  char* limit_;
};

}  // namespace

namespace {

// Converts `block` into `output` with this thread's scratch space.
bool convert_record(std::span<const std::uint8_t> block, Output& output, DagCborError& error,
                    char*& end) {
  thread_local Scratch scratch;
  RecordWriter writer(block, scratch, output, error);
  const bool ok = writer.convert();
  end = writer.end();
  scratch.members.clear();
  // A pathological record may have grown the scratch space; do not keep that much per thread.
  constexpr std::size_t keep_bytes = 1 << 20;
  if (scratch.reorder.size() > keep_bytes) std::vector<char>().swap(scratch.reorder);
  if (scratch.members.capacity() * sizeof(Member) > keep_bytes) {
    std::vector<Member>().swap(scratch.members);
  }
  return ok;
}

// Base64 and escapes grow the text a little; most records need no regrowth.
std::size_t expected_text_size(std::span<const std::uint8_t> block) {
  return block.size() + block.size() / 2 + 64;
}

}  // namespace

bool write_record_json(std::span<const std::uint8_t> block, std::string& out, DagCborError& error) {
  out.resize(expected_text_size(block));
  Output output{out.data(), out.data() + out.size(),
                [](Output& o, std::size_t, std::size_t size) {
                  auto& text = *static_cast<std::string*>(o.sink);
                  text.resize(size);
                  o.base = text.data();
                  o.limit = text.data() + text.size();
                },
                &out};
  char* end = nullptr;
  const bool ok = convert_record(block, output, error, end);
  if (ok) out.resize(static_cast<std::size_t>(end - out.data()));
  return ok;
}

// Written straight into the arena: the text is not copied once more.
bool write_record_json(std::span<const std::uint8_t> block, TextArena& arena, std::string_view& out,
                       DagCborError& error) {
  const std::size_t expected = expected_text_size(block);
  char* const base = arena.reserve(expected);
  Output output{base, base + arena.room(),
                [](Output& o, std::size_t written, std::size_t size) {
                  auto& text = *static_cast<TextArena*>(o.sink);
                  o.base = text.reserve_more(written, size);
                  o.limit = o.base + text.room();
                },
                &arena};
  char* end = nullptr;
  if (!convert_record(block, output, error, end)) return false;
  out = arena.commit(end);
  return true;
}

}  // namespace tarnwell::decode
