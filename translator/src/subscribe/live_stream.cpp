/*
 * Buffers live events as WebSocket frames for many readers. append gives each entry the running
 * byte offset, frames turns two entry numbers into one slice, and trim drops the entries before a
 * given one. Offsets count from the stream's start, so they stay valid when bytes_ is cut at the
 * front.
 */
#include "subscribe/live_stream.hpp"

#include "tarnwell/subscribe/client_frames.hpp"

namespace tarnwell::subscribe {

LiveStream::LiveStream(ClientFilters filters, bool framed)
    : filters_(std::move(filters)), framed_(framed) {}

std::string_view LiveStream::frames(std::uint64_t from, std::uint64_t to) const {
  const std::uint64_t begin = offset_of(from) - bytes_offset_;
  // The view points into bytes_, so an append or trim that changes the buffer invalidates it.
  return std::string_view(bytes_).substr(begin, offset_of(to) - offset_of(from));
}

void LiveStream::append(const OutboundEvent& event, std::uint64_t index) {
  entries_.push_back(Entry{index, end_offset_});
  char header[kMaxHeaderSize];
  const std::size_t header_size = write_frame_header(header, Opcode::Text, event.payload().size());
  // Counted for an unframed stream too, so the distance between its entries can still bound a
  // batch.
  end_offset_ += header_size + event.payload().size();
  if (!framed_) return;
  bytes_.append(header, header_size);
  bytes_.append(event.payload());
}

void LiveStream::trim(std::uint64_t entry) {
  if (entry <= first_entry_) return;
  entries_.erase(entries_.begin(),
                 entries_.begin() + static_cast<std::ptrdiff_t>(entry - first_entry_));
  first_entry_ = entry;
  if (!framed_) return;
  if (entries_.empty()) {
    bytes_.clear();
    bytes_offset_ = end_offset_;
    return;
  }
  // The frames already taken leave the buffer once they are half of it: each byte moves at most
  // about once.
  const auto taken = static_cast<std::size_t>(entries_.front().offset - bytes_offset_);
  if (taken >= bytes_.size() / 2) {
    bytes_.erase(0, taken);
    bytes_offset_ += taken;
  }
}

}  // namespace tarnwell::subscribe
