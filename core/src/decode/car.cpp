#include "tarnwell/decode/car.hpp"

#include <string_view>

#include "cid_read.hpp"
#include "varint.hpp"

namespace tarnwell::decode {
namespace {

// Below this many blocks a linear scan beats hashing; commits carry about six.
constexpr std::size_t LINEAR_SCAN_LIMIT = 16;
// Room reserved up front: a typical commit's records, MST path and commit block.
constexpr std::size_t COMMIT_BLOCKS = 8;

// `start + length` beyond `size`, with an overflowing sum counting as beyond.
bool runs_past(std::size_t start, std::uint64_t length, std::size_t size) {
  return length > size || start > size - length;
}

std::string text(std::string_view prefix, std::string_view reason) {
  std::string out;
  out.reserve(prefix.size() + reason.size());
  out.append(prefix).append(reason);
  return out;
}

// The true sum in decimal, even where it passes 2^64 (a section length near 2^64).
void append_exact_sum(std::string& out, std::uint64_t a, std::uint64_t b) {
  unsigned __int128 sum = static_cast<unsigned __int128>(a) + b;
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(sum % 10));
    sum /= 10;
  } while (sum != 0);
  while (n > 0)
    out.push_back(digits[--n]);
}

}  // namespace

std::size_t BlockMap::find_index(const ContentId& cid, std::size_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0 || blocks_[entry - 1].cid == cid) return slot;
  }
}

void BlockMap::rebuild_index() {
  std::size_t capacity = 64;
  while (capacity < blocks_.size() * 2)
    capacity *= 2;
  index_.assign(capacity, 0);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    index_[find_index(blocks_[i].cid, hash_value(blocks_[i].cid))] =
        static_cast<std::uint32_t>(i + 1);
  }
}

void BlockMap::insert(const ContentId& cid, std::span<const std::uint8_t> data) {
  // A copy first: `cid` may live in this map, and opening a block can move the blocks.
  const ContentId copy = cid;
  open_block() = copy;
  close_block(data);
}

void BlockMap::close_block(std::span<const std::uint8_t> data) {
  blocks_.back().data = data;
  if (!index_.empty()) return close_indexed_block();
  const Block& last = blocks_.back();
  for (auto it = blocks_.begin(); it != blocks_.end() - 1; ++it) {
    if (it->cid == last.cid) {
      it->data = data;
      blocks_.pop_back();
      return;
    }
  }
  if (blocks_.size() > LINEAR_SCAN_LIMIT) rebuild_index();
}

void BlockMap::close_indexed_block() {
  const Block& last = blocks_.back();
  // The new block is not indexed yet, so it cannot find itself.
  const std::size_t slot = find_index(last.cid, hash_value(last.cid));
  if (index_[slot] != 0) {
    blocks_[index_[slot] - 1].data = last.data;
    blocks_.pop_back();
    return;
  }
  index_[slot] = static_cast<std::uint32_t>(blocks_.size());
  if (blocks_.size() * 2 > index_.size()) rebuild_index();
}

void BlockMap::clear() {
  constexpr std::size_t kept_blocks = 1024;
  if (blocks_.capacity() > kept_blocks) {
    std::vector<Block>().swap(blocks_);
    std::vector<std::uint32_t>().swap(index_);
    return;
  }
  blocks_.clear();
  index_.clear();
}

const std::span<const std::uint8_t>* BlockMap::find(const ContentId& cid) const {
  if (index_.empty()) {
    for (const Block& block : blocks_) {
      if (block.cid == cid) return &block.data;
    }
    return nullptr;
  }
  const std::uint32_t entry = index_[find_index(cid, hash_value(cid))];
  return entry == 0 ? nullptr : &blocks_[entry - 1].data;
}

Result<BlockMap, std::string> read_car_blocks(std::span<const std::uint8_t> blocks) {
  BlockMap map;
  auto read = read_car_blocks_into(blocks, map);
  if (!read) return Err{std::move(read).error()};
  return map;
}

Result<void, std::string> read_car_blocks_into(std::span<const std::uint8_t> blocks,
                                               BlockMap& map) {
  map.clear();
  std::size_t pos = 0;
  auto header_length = read_length_varint(blocks, pos);
  if (!header_length) return Err{text("car header length varint: ", header_length.error())};
  if (runs_past(pos, *header_length, blocks.size())) {
    return Err{std::string("car header: advance past end")};
  }
  // The header (version, roots) is not needed to find blocks, so it is skipped unparsed.
  pos += static_cast<std::size_t>(*header_length);

  map.reserve(COMMIT_BLOCKS);
  while (pos < blocks.size()) {
    std::uint64_t section = 0;
    // Sections of a commit are short: a length of one or two bytes is read inline.
    if (blocks[pos] < 0x80) {
      section = blocks[pos++];
    } else if (blocks.size() - pos >= 2 && blocks[pos + 1] < 0x80) {
      section = (blocks[pos] & 0x7fu) | std::uint64_t{blocks[pos + 1]} << 7;
      pos += 2;
    } else {
      auto length = read_length_varint(blocks, pos);
      if (!length) return Err{text("block length varint: ", length.error())};
      section = *length;
    }
    if (runs_past(pos, section, blocks.size())) {
      std::string message = "block overruns buffer: need ";
      append_exact_sum(message, pos, section);
      message += ", have ";
      message += std::to_string(blocks.size());
      return Err{std::move(message)};
    }
    const std::size_t end = pos + static_cast<std::size_t>(section);
    const std::string_view failure = read_cid_into(blocks, pos, map.open_block());
    if (!failure.empty()) {
      map.drop_open_block();
      return Err{text("cid parse: ", failure)};
    }
    if (pos > end) {
      map.drop_open_block();
      return Err{"CID overruns block: cid ends at " + std::to_string(pos) + ", block ends at " +
                 std::to_string(end)};
    }
    map.close_block(blocks.subspan(pos, end - pos));
    pos = end;
  }
  return Ok{};
}

}  // namespace tarnwell::decode
