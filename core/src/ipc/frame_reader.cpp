/*
 * Cuts a byte stream into length-prefixed frames inside one reusable buffer, where begin_ to end_
 * marks the bytes not yet consumed. Payloads are views into that buffer, so they must be used
 * before write_space is called again, which may move or reallocate the bytes.
 */
#include "tarnwell/ipc/frame_reader.hpp"

#include <cstring>

#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::ipc {
namespace {

std::uint32_t length_at(const char* p) {
  return frame_length(reinterpret_cast<const std::uint8_t*>(p));
}

}  // namespace

std::span<char> FrameReader::write_space() {
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t needed = pending_frame_size();
  // With 100 bytes of buffer, a 20-byte frame starting at 90 cannot fit, so it slides to 0 without
  // any growth.
  if (end_ == buffer_.size() || begin_ + needed > buffer_.size()) {
    // Slide the unfinished frame to the front so that it fits whole.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (needed > buffer_.size()) buffer_.resize(needed);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

std::size_t FrameReader::pending_frame_size() const {
  if (end_ - begin_ < FRAME_PREFIX_BYTES) return FRAME_PREFIX_BYTES;
  const std::uint32_t length = length_at(buffer_.data() + begin_);
  // A refused length must not make room for itself.
  if (length > MAX_FRAME_BYTES) return FRAME_PREFIX_BYTES;
  return FRAME_PREFIX_BYTES + length;
}

FrameReader::Status FrameReader::next(std::string_view& payload) {
  if (end_ - begin_ < FRAME_PREFIX_BYTES) return Status::NeedMore;
  const std::uint32_t length = length_at(buffer_.data() + begin_);
  if (length > MAX_FRAME_BYTES) {
    declared_length_ = length;
    // begin_ stays put, so further calls report the same refused length.
    return Status::TooLong;
  }
  if (end_ - begin_ < FRAME_PREFIX_BYTES + length) return Status::NeedMore;
  payload = std::string_view(buffer_.data() + begin_ + FRAME_PREFIX_BYTES, length);
  begin_ += FRAME_PREFIX_BYTES + length;
  return Status::Frame;
}

}  // namespace tarnwell::ipc
