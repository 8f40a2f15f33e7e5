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

// The payload's size when it exceeds MAX_FRAME_BYTES, so that no subscriber could be sent it;
// nothing otherwise. Cheap for events well under the limit.
std::optional<std::size_t> oversize_payload(const decode::EventView& event);

struct FrameError {
  // "frame exceeds u32" or "frame N bytes exceeds MAX_FRAME_BYTES=4194304" (invalid input), or
  // the operating system's text for a failed write.
  std::string message;
  int os_error = 0;  // errno of a failed write; 0 for the size checks
};

// The length prefix for a payload, or the oversize error (nothing may be written then).
Result<std::array<std::uint8_t, 4>, FrameError> frame_prefix(std::size_t payload_size);

// Blocking write of one frame to a file descriptor (socket writes use MSG_NOSIGNAL). The async
// server does the same checks through frame_prefix and writes with its own I/O.
Result<void, FrameError> write_frame(int fd, std::string_view payload);

}  // namespace tarnwell::ipc
