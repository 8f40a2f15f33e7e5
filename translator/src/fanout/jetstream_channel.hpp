#pragma once
// What the event channel carries: each event encoded once, by the frame pump, into its whole IPC
// frame; every subscriber writes the same shared bytes.

#include <memory>
#include <string>
#include <string_view>

#include "fanout/event_channel.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

struct OutboundEvent {
  std::string frame;  // 4-byte little-endian payload length, then the JSON payload
  std::string_view payload() const { return std::string_view(frame).substr(4); }
};

using JetstreamChannel = EventChannel<OutboundEvent>;

// The event's frame, ready to send; the oversize error when no subscriber could be sent it.
inline Result<JetstreamChannel::Item, ipc::FrameError> make_outbound(
    const decode::EventView& event) {
  auto outbound = std::make_shared<OutboundEvent>();
  // Allocated once, at the frame's exact size.
  if (auto encoded = ipc::encode_frame_into(event, outbound->frame); !encoded) {
    return Err(std::move(encoded).error());
  }
  return JetstreamChannel::Item(std::move(outbound));
}

}  // namespace tarnwell
