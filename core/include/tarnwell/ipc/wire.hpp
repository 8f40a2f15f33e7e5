#pragma once
// The IPC frame: a 4-byte little-endian payload length, then one compact JSON event.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwell/decode/event.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::ipc {

inline constexpr std::size_t MAX_FRAME_BYTES = 4194304;

struct EncodeError {
  std::string message;
};

// The event's exact payload: fixed member order, absent optionals left out. An owned event and
// its view encode to the same bytes.
Result<std::string, EncodeError> encode_event(const decode::EventView& event);
Result<std::string, EncodeError> encode_event(const decode::JetstreamEvent& event);
// Appends the payload to `out` (lets a caller reuse one buffer).
Result<void, EncodeError> encode_event_into(const decode::EventView& event, std::string& out);
Result<void, EncodeError> encode_event_into(const decode::JetstreamEvent& event, std::string& out);

struct FrameError {
  // "frame exceeds u32" or "frame N bytes exceeds MAX_FRAME_BYTES=4194304".
  std::string message;
  std::size_t payload_size = 0;  // the refused payload's size, for the size checks
};

// The length prefix for a payload, or the oversize error (nothing may be written then).
Result<std::array<std::uint8_t, 4>, FrameError> frame_prefix(std::size_t payload_size);

// Appends the event's whole frame to `out`: the length prefix, then the payload. A payload over
// MAX_FRAME_BYTES appends nothing and returns the oversize error with its size. `spare` more
// bytes are reserved behind the frame, for a caller that appends to it without a second
// allocation.
Result<void, FrameError> encode_frame_into(const decode::EventView& event, std::string& out,
                                           std::size_t spare = 0);

}  // namespace tarnwell::ipc
