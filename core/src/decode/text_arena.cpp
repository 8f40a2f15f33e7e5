/*
 * Stores text in a chain of heap blocks so that views of earlier text survive growth. New text
 * goes at the cursor of the current block; when that runs out, the block moves to the full list
 * with its used length and a larger one takes over.
 */
#include "tarnwell/decode/text_arena.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnwell::decode {

TextArena::TextArena(TextArena&& other) noexcept
    : block_(std::move(other.block_)),
      block_size_(std::exchange(other.block_size_, 0)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      full_(std::move(other.full_)) {
  other.full_.clear();
}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    block_size_ = std::exchange(other.block_size_, 0);
    cursor_ = std::exchange(other.cursor_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    full_ = std::move(other.full_);
    other.full_.clear();
  }
  return *this;
}

void TextArena::grow(std::size_t size) {
  char* const start = block_.get();
  // A block with no text before the cursor has nothing worth keeping and is freed by the reset
  // below.
  if (start != nullptr && cursor_ != start) {
    full_.emplace_back(std::move(block_), static_cast<std::size_t>(cursor_ - start));
  }
  // Doubling keeps the number of blocks per frame logarithmic in its text.
  block_size_ = std::max({size, 2 * block_size_, FIRST_BLOCK_BYTES});
  block_.reset(new char[block_size_]);
  cursor_ = block_.get();
  limit_ = cursor_ + block_size_;
}

// The first `written` bytes at the cursor are unfinished text that the cursor has not passed yet.
// `size` must cover them too, and the caller continues from the returned pointer, as the text may
// have moved.
char* TextArena::reserve_more(std::size_t written, std::size_t size) {
  if (room() >= size) return cursor_;
  // The earlier text stays where it is, viewed; the text in progress moves to the new block.
  char* const start = block_.get();
  // Holding the old block here keeps its bytes alive until the copy below is done.
  std::unique_ptr<char[]> previous = std::move(block_);
  const char* const in_progress = cursor_;
  block_size_ = std::max({size, 2 * block_size_, FIRST_BLOCK_BYTES});
  block_.reset(new char[block_size_]);
  if (written > 0) std::memcpy(block_.get(), in_progress, written);
  if (start != nullptr && cursor_ != start) {
    full_.emplace_back(std::move(previous), static_cast<std::size_t>(cursor_ - start));
  }
  cursor_ = block_.get();
  limit_ = cursor_ + block_size_;
  return cursor_;
}

void TextArena::clear() {
  full_.clear();
  // An oversized block is released rather than carried over; a smaller one is reused, so views
  // taken before the clear must not be used afterwards.
  if (block_size_ > KEPT_BLOCK_BYTES) {
    block_.reset();
    block_size_ = 0;
  }
  cursor_ = block_.get();
  limit_ = cursor_ + block_size_;
}

std::size_t TextArena::size() const {
  std::size_t bytes = static_cast<std::size_t>(cursor_ - block_.get());
  for (const auto& block : full_)
    bytes += block.second;
  return bytes;
}

}  // namespace tarnwell::decode
