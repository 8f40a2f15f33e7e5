/*
 * Splits .frames input into messages, one at a time through FramesReader or all at once through
 * load_frames. Both treat an end between records as the normal finish and report an end inside one
 * as an error with the frame's zero-based index. The messages are views, not copies: the reader's
 * point into a buffer that the next call reuses, those of load_frames into the bytes held beside
 * them.
 */
#include "frames_input.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "tarnwell/sys/error_text.hpp"

namespace tarnwell::decode_tool {

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// An empty result means the input simply ended. Call it right after the short read, before
// anything else can change errno.
std::string read_failure(std::FILE* in) {
  return std::ferror(in) ? "read failed: " + sys::os_error_text(errno) : std::string();
}

}  // namespace

Result<std::optional<Message>, std::string> FramesReader::next() {
  std::uint8_t prefix[4];
  const std::size_t got = std::fread(prefix, 1, sizeof prefix, in_);
  if (got == 0) {
    if (std::string failure = read_failure(in_); !failure.empty()) return Err{failure};
    return std::optional<Message>();
  }
  if (got < sizeof prefix) {
    return Err{"input ends inside the length of frame " + std::to_string(index_)};
  }
  const std::uint32_t length = load_le32(prefix);
  buffer_.resize(length);
  // A length of 0 reads nothing and still yields an empty message, which differs from the empty
  // optional at the end.
  if (std::fread(buffer_.data(), 1, length, in_) != length) {
    if (std::string failure = read_failure(in_); !failure.empty()) return Err{failure};
    return Err{"input ends inside frame " + std::to_string(index_) + " (" + std::to_string(length) +
               " bytes announced)"};
  }
  ++index_;
  return std::optional<Message>(Message(buffer_.data(), length));
}

namespace {

// --bench walks the whole file over and over; on 2 MiB pages that walk misses the TLB about
// 500 times less often. Only a hint: the kernel may decline.
void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to whole pages. A 5 MiB block at 0x201000 ends at
  // 0x701000, which leaves 0x400000 to 0x600000; a block without a full page inside is skipped.
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + size) & ~(huge_page - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace

Result<FramesInMemory, std::string> load_frames(std::FILE* in) {
  FramesInMemory frames;
  // A regular file is read into one allocation of its size; a pipe grows the buffer as it goes.
  if (std::fseek(in, 0, SEEK_END) == 0) {
    const long size = std::ftell(in);
    std::rewind(in);
    if (size > 0) {
      frames.bytes.reserve(static_cast<std::size_t>(size));
      advise_huge_pages(frames.bytes.data(), frames.bytes.capacity());
    }
  }
  std::uint8_t chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    frames.bytes.insert(frames.bytes.end(), chunk, chunk + got);
  }
  if (std::string failure = read_failure(in); !failure.empty()) return Err{failure};

  // Views are taken only now that the buffer has its final size, since growing it could move the
  // bytes and leave them dangling.
  const std::uint8_t* p = frames.bytes.data();
  std::size_t remaining = frames.bytes.size();
  while (remaining > 0) {
    const std::size_t index = frames.messages.size();
    if (remaining < 4) {
      return Err{"input ends inside the length of frame " + std::to_string(index)};
    }
    const std::uint32_t length = load_le32(p);
    if (remaining - 4 < length) {
      return Err{"input ends inside frame " + std::to_string(index) + " (" +
                 std::to_string(length) + " bytes announced)"};
    }
    frames.messages.emplace_back(p + 4, length);
    frames.message_bytes += length;
    p += 4 + length;
    remaining -= 4 + length;
  }
  return frames;
}

}  // namespace tarnwell::decode_tool
