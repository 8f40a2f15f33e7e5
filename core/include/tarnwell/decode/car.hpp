#pragma once
// CARv1 block sections of a commit's `blocks` byte string, keyed by CID.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarnwell/decode/cid.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::decode {

// Block data are views into the CAR bytes, which must outlive the map. A commit holds a handful
// of blocks, so lookups scan a flat vector; a hash index takes over only for large CARs.
class BlockMap {
 public:
  struct Block {
    ContentId cid;
    std::span<const std::uint8_t> data;
  };

  // A later block with an equal CID replaces the earlier one's data.
  void insert(const ContentId& cid, std::span<const std::uint8_t> data);
  const std::span<const std::uint8_t>* find(const ContentId& cid) const;

  void reserve(std::size_t blocks) { blocks_.reserve(blocks); }
  // Empties the map; it keeps its storage unless that grew past a large CAR's worth.
  void clear();
  std::size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  std::vector<Block>::const_iterator begin() const { return blocks_.begin(); }
  std::vector<Block>::const_iterator end() const { return blocks_.end(); }

 private:
  friend Result<void, std::string> read_car_blocks_into(std::span<const std::uint8_t> blocks,
                                                        BlockMap& map);
  // A new last block whose CID the caller fills in place (the CAR reader reads straight into
  // it), then close_block, or drop_open_block when the CID turns out unreadable.
  ContentId& open_block() { return blocks_.emplace_back().cid; }
  void close_block(std::span<const std::uint8_t> data);
  void drop_open_block() { blocks_.pop_back(); }
  // close_block for large CARs, out of line so that the usual path stays small.
  [[gnu::noinline]] void close_indexed_block();
  std::size_t find_index(const ContentId& cid, std::size_t hash) const;
  [[gnu::noinline]] void rebuild_index();

  std::vector<Block> blocks_;
  std::vector<std::uint32_t> index_;  // open addressing, slot = block index + 1, 0 = empty
};

// Reads every section after the (unparsed) header. The error is the full CarBlock text, e.g.
// "block overruns buffer: need 41, have 40".
Result<BlockMap, std::string> read_car_blocks(std::span<const std::uint8_t> blocks);
// The same into `map`, which is cleared first: lets a decoder reuse one map's storage.
Result<void, std::string> read_car_blocks_into(std::span<const std::uint8_t> blocks, BlockMap& map);

}  // namespace tarnwell::decode
