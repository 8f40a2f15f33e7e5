#pragma once
// One emitted event as every sink receives it: encoded once, by the frame pump, into its whole IPC
// frame. Socket subscribers, the stream and the journal all hand on these same shared bytes.

#include <memory>
#include <string>
#include <string_view>

#include "tarnwell/decode/event.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::sink {

struct OutboundEvent {
  std::string frame;  // 4-byte little-endian payload length, then the JSON payload
  std::string_view payload() const { return std::string_view(frame).substr(4); }
};

using EventItem = std::shared_ptr<const OutboundEvent>;

// The event's frame, ready to send; the oversize error when no subscriber could be sent it.
inline Result<EventItem, ipc::FrameError> make_outbound(const decode::EventView& event) {
  auto outbound = std::make_shared<OutboundEvent>();
  // Allocated once, at the frame's exact size.
  if (auto encoded = ipc::encode_frame_into(event, outbound->frame); !encoded) {
    return Err(std::move(encoded).error());
  }
  return EventItem(std::move(outbound));
}

}  // namespace tarnwell::sink
