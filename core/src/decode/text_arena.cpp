#include "tarnwell/decode/text_arena.hpp"

#include <algorithm>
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
  if (start != nullptr && cursor_ != start) {
    full_.emplace_back(std::move(block_), static_cast<std::size_t>(cursor_ - start));
  }
  // Doubling keeps the number of blocks per frame logarithmic in its text.
  block_size_ = std::max({size, 2 * block_size_, FIRST_BLOCK_BYTES});
  block_.reset(new char[block_size_]);
  cursor_ = block_.get();
  limit_ = cursor_ + block_size_;
}

void TextArena::clear() {
  full_.clear();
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
