#pragma once
// The subscriber's side of the IPC frame: cuts the byte stream into payloads, refuses a length
// above MAX_FRAME_BYTES, and tells how much of an unfinished frame arrived.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwell::ipc {

inline constexpr std::size_t FRAME_PREFIX_BYTES = 4;

// The payload length a prefix declares (little-endian).
inline std::uint32_t frame_length(const std::uint8_t* prefix) {
  return std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 | std::uint32_t{prefix[2]} << 16 |
         std::uint32_t{prefix[3]} << 24;
}

class FrameReader {
 public:
  enum class Status { Frame, NeedMore, TooLong };

  // The buffer grows past `capacity` only for a frame larger than it.
  explicit FrameReader(std::size_t capacity = std::size_t{1} << 20) : buffer_(capacity) {}

  // Room for the next read: at least enough for the frame under way, never empty.
  std::span<char> write_space();
  void commit(std::size_t bytes_read) { end_ += bytes_read; }

  // Frame: `payload` views the next payload, valid until the next write_space call.
  // TooLong: `declared_length` holds the refused length; the stream cannot be resynchronised.
  Status next(std::string_view& payload);
  std::uint32_t declared_length() const { return declared_length_; }

  // Bytes of an unfinished frame, and the size it would have had (the prefix's while that is
  // short): what a connection closed mid-frame truncated.
  std::size_t pending_bytes() const { return end_ - begin_; }
  std::size_t pending_frame_size() const;

 private:
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t declared_length_ = 0;
};

}  // namespace tarnwell::ipc
