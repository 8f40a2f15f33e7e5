#pragma once
// Cuts the IPC byte stream into frames: a 4-byte little-endian length, then that many bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::tail {

class FrameSplitter {
 public:
  enum class Status { Frame, NeedMore, TooLong };

  // Room for the next read: at least enough for the frame under way, never empty.
  std::span<char> write_space();
  void commit(std::size_t bytes_read) { end_ += bytes_read; }

  // Frame: `payload` views the next payload, valid until the next write_space call.
  // TooLong: `declared_length` holds the refused length; the stream cannot be resynchronised.
  Status next(std::string_view& payload);
  std::uint32_t declared_length() const { return declared_length_; }

  // Bytes of an unfinished frame, and the size it would have had (4 while the prefix is short).
  std::size_t pending_bytes() const { return end_ - begin_; }
  std::size_t pending_frame_size() const;

 private:
  std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 20);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t declared_length_ = 0;
};

}  // namespace tarnwell::tail
