/*
 * Gathers stream bytes in one buffer and cuts them into payloads without copying. The caller reads
 * into write_space, commits the count, then calls next until it stops returning frames; begin_ and
 * end_ bound the bytes not yet handed out.
 */
#include "frame_splitter.hpp"

#include <cstring>

#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::tail {
namespace {

constexpr std::size_t kPrefix = 4;

// Going through unsigned char keeps bytes above 127 from being sign-extended.
std::uint32_t read_length(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

}  // namespace

std::span<char> FrameSplitter::write_space() {
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t needed = pending_frame_size();
  if (end_ == buffer_.size() || begin_ + needed > buffer_.size()) {
    // Slide the unfinished frame to the front so that it fits whole.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // The size comes from the stream, so next must have run first: it refuses lengths above the
    // limit.
    if (needed > buffer_.size()) buffer_.resize(needed);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

std::size_t FrameSplitter::pending_frame_size() const {
  if (end_ - begin_ < kPrefix) return kPrefix;
  return kPrefix + read_length(buffer_.data() + begin_);
}

FrameSplitter::Status FrameSplitter::next(std::string_view& payload) {
  if (end_ - begin_ < kPrefix) return Status::NeedMore;
  const std::uint32_t length = read_length(buffer_.data() + begin_);
  if (length > ipc::MAX_FRAME_BYTES) {
    declared_length_ = length;
    return Status::TooLong;
  }
  if (end_ - begin_ < kPrefix + length) return Status::NeedMore;
  payload = std::string_view(buffer_.data() + begin_ + kPrefix, length);
  begin_ += kPrefix + length;
  return Status::Frame;
}

}  // namespace tarnwell::tail
