#pragma once
// TextArena: the one buffer that holds every text of a decoded frame's events, handed out as
// views that stay valid until clear(), across moves of the arena.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tarnwell::decode {

// Text is appended to the current block; when it does not fit, a larger block takes over and the
// full one is kept (its text is still viewed) until clear(). clear() keeps the current block, so
// an arena reused frame after frame soon stops allocating. Blocks are heap arrays owned through
// unique_ptr: moving the arena moves pointers, never text, so views survive the move.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& other) noexcept;
  TextArena& operator=(TextArena&& other) noexcept;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() = default;

  // A copy of `text` in the arena.
  std::string_view copy(std::string_view text) {
    char* at = reserve(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return commit(at + text.size());
  }

  // Room for up to `size` bytes at the cursor. Write there, then commit(end) with the end of what
  // was written; nothing else may touch the arena in between.
  char* reserve(std::size_t size) {
    if (static_cast<std::size_t>(limit_ - cursor_) < size) grow(size);
    return cursor_;
  }
  // Bytes that may be written at the cursor before the arena must grow.
  std::size_t room() const { return static_cast<std::size_t>(limit_ - cursor_); }
  // reserve() again for a text being written since the last reserve(): room for `size` bytes in
  // all, of which the first `written` are kept (moved to a larger block if need be). Returns the
  // text's start, which commit() then ends.
  char* reserve_more(std::size_t written, std::size_t size);

  // The text from the last reserve() to `end`, now part of the arena.
  std::string_view commit(char* end) {
    const std::string_view text(cursor_, static_cast<std::size_t>(end - cursor_));
    cursor_ = end;
    return text;
  }

  // Forgets all text (every view into it dangles) and keeps the current block for reuse, unless
  // an unusually large frame grew it past KEPT_BLOCK_BYTES.
  void clear();

  // Bytes of text held, over all blocks.
  std::size_t size() const;

 private:
  // The first block holds a typical frame's text (a few hundred bytes per event).
  static constexpr std::size_t FIRST_BLOCK_BYTES = 4096;
  static constexpr std::size_t KEPT_BLOCK_BYTES = 1 << 20;

  void grow(std::size_t size);

  std::unique_ptr<char[]> block_;
  std::size_t block_size_ = 0;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  // Earlier blocks of this frame and the text bytes each holds.
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> full_;
};

}  // namespace tarnwell::decode
