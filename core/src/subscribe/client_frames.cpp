/*
 * Parses the WebSocket frames a client sends and builds the headers and close frames for the other
 * direction. next() reads input_ from consumed_ onward and returns a message, an error that
 * carries a close code, or an empty optional when more bytes are needed. Fragments gather in
 * message_ across calls, while control frames between them go through control_ and leave the
 * gathered message alone. A returned view points into the reader's buffers, so it has to be used
 * before the next call.
 */
#include "tarnwell/subscribe/client_frames.hpp"

#include <algorithm>
#include <cstring>

#include "tarnwell/decode/cbor.hpp"

namespace tarnwell::subscribe {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv1 = 0x40;
constexpr std::uint8_t kRsv23 = 0x30;
constexpr std::uint8_t kMask = 0x80;
constexpr std::size_t kMaxControlPayload = 125;
// Parsed bytes are dropped from the front of the input once they pass this (and the rest moved).
constexpr std::size_t kCompactAfter = 64 * 1024;

bool is_control(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

Err<FrameError> protocol_error(std::string reason) {
  return Err{FrameError{close_code::kProtocolError, std::move(reason)}};
}

Err<FrameError> invalid_text(std::string reason) {
  return Err{FrameError{close_code::kInvalidPayload, std::move(reason)}};
}

// Where the last whole code point of `text` ends: a sequence cut by a fragment's end is checked
// with the next fragment.
std::size_t whole_code_points(std::string_view text) {
  const std::size_t size = text.size();
  // Three bytes back are enough: a sequence has at most four bytes, so a cut one shows at most
  // three. For text ending in E2 82, the lead byte is found at back = 2 with length 3, and the
  // result is size - 2.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  // With no lead byte in reach, the end is a complete four-byte sequence or stray continuation
  // bytes; all of it goes to the UTF-8 check, which tells them apart.
  return size;
}

// A close frame's payload: empty, or a code that may be sent and a UTF-8 reason.
Result<void, FrameError> check_close(std::string_view payload) {
  if (payload.empty()) return Ok{};
  if (payload.size() == 1) return protocol_error("close frame of one byte");
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  if (!is_sendable_close_code(code)) {
    return protocol_error("close code " + std::to_string(code) + " may not be sent");
  }
  if (!decode::cbor::is_valid_utf8(payload.substr(2))) {
    return invalid_text("invalid UTF-8 in the close reason");
  }
  return Ok{};
}

// XOR is its own inverse, so a second pass would mask the payload again; next() runs it once, when
// the whole frame is there.
void unmask(char* data, std::size_t size, const unsigned char* key) {
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key[i & 3]);
}

}  // namespace

// `out` needs room for ten bytes, the longest form. Lengths up to 125 fit the second byte; 126 and
// 127 there announce two or eight big-endian length bytes, so 300 becomes 126, 01, 2C. kFin is set
// unconditionally, so a header made here starts no fragmented message.
std::size_t write_frame_header(char* out, Opcode opcode, std::uint64_t length, bool compressed) {
  out[0] = static_cast<char>(kFin | (compressed ? kRsv1 : 0) | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = static_cast<char>(length >> (56 - 8 * i));
  return 10;
}

// 1005, 1006 and 1015 only report a closure locally and must not appear in a frame; 1004 and the
// other gaps are reserved.
bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

Result<void, FrameError> check_text(std::string_view text) {
  if (!decode::cbor::is_valid_utf8(text)) return invalid_text("invalid UTF-8 in a text message");
  return Ok{};
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
  // A control payload holds at most 125 bytes and the code takes two, leaving 123 for the reason.
  reason = reason.substr(0, kMaxControlPayload - 2);
  std::string frame(kMaxHeaderSize, '\0');
  frame.resize(write_frame_header(frame.data(), Opcode::Close, 2 + reason.size()));
  frame += static_cast<char>(code >> 8);
  frame += static_cast<char>(code & 0xFF);
  frame += reason;
  return frame;
}

Result<std::optional<ClientMessage>, FrameError> ClientFrameReader::next() {
  // Bytes are dropped only at the start of a call, because the last returned view may still point
  // into input_. Waiting for 64 KiB keeps each small frame from moving the rest of the buffer.
  if (consumed_ >= kCompactAfter || (consumed_ != 0 && consumed_ == input_.size())) {
    input_.erase(0, consumed_);
    consumed_ = 0;
  }
  for (;;) {
    const std::size_t available = input_.size() - consumed_;
    // Until a frame is complete consumed_ stays put, so its header is parsed again on the next
    // call.
    if (available < 2) return std::optional<ClientMessage>{};
    const auto* head = reinterpret_cast<const unsigned char*>(input_.data() + consumed_);
    const std::uint8_t first = head[0];
    const std::uint8_t second = head[1];
    const std::uint8_t opcode = first & 0x0F;
    const bool fin = (first & kFin) != 0;
    const bool rsv1 = (first & kRsv1) != 0;
    if ((first & kRsv23) != 0) return protocol_error("reserved bits set");
    if ((second & kMask) == 0) return protocol_error("client frames must be masked");
    if (opcode > 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA) {
      return protocol_error("unknown opcode");
    }

    std::size_t header = 2;
    std::uint64_t length = second & 0x7F;
    if (length == 126) {
      if (available < 4) return std::optional<ClientMessage>{};
      length = (std::uint64_t{head[2]} << 8) | head[3];
      header = 4;
    } else if (length == 127) {
      if (available < 10) return std::optional<ClientMessage>{};
      length = 0;
      for (int i = 0; i < 8; ++i)
        length = (length << 8) | head[2 + i];
      if ((length >> 63) != 0) return protocol_error("frame length out of range");
      header = 10;
    }

    if (is_control(opcode)) {
      if (!fin) return protocol_error("fragmented control frame");
      if (length > kMaxControlPayload) return protocol_error("control frame too long");
      if (rsv1) return protocol_error("compressed control frame");
    } else {
      const bool continuation = opcode == 0x0;
      if (continuation && !in_message_) return protocol_error("continuation without a message");
      if (!continuation && in_message_) return protocol_error("message interrupted by another");
      // Only the first frame of a message may carry the compression bit, and only when
      // compression_ is set.
      if (rsv1 && (continuation || !compression_)) return protocol_error("unexpected RSV1");
      // Checked before the payload is waited for: an oversized message costs nothing to refuse.
      const std::uint64_t whole = (in_message_ ? message_.size() : 0) + length;
      if (length > max_message_ || whole > max_message_) {
        return Err{FrameError{close_code::kMessageTooBig,
                              "message larger than " + std::to_string(max_message_) + " bytes"}};
      }
    }

    const std::size_t frame_size = header + 4 + static_cast<std::size_t>(length);
    if (available < frame_size) return std::optional<ClientMessage>{};
    unsigned char key[4];
    std::memcpy(key, head + header, 4);
    char* payload = input_.data() + consumed_ + header + 4;
    const auto size = static_cast<std::size_t>(length);
    unmask(payload, size, key);
    consumed_ += frame_size;

    if (is_control(opcode)) {
      if (opcode == 0x8) {
        if (auto close = check_close(std::string_view(payload, size)); !close) {
          return Err{std::move(close).error()};
        }
      }
      control_.assign(payload, size);
      return std::optional<ClientMessage>{
          ClientMessage{static_cast<Opcode>(opcode), false, std::string_view(control_)}};
    }
    // Continuation frames carry opcode 0 and no RSV1, so both are remembered from the first frame.
    if (opcode != 0x0) {
      message_opcode_ = static_cast<Opcode>(opcode);
      message_compressed_ = rsv1;
      // An unfragmented message is returned straight from input_, without a copy.
      if (fin) {
        if (opcode == 0x1 && !rsv1) {
          if (auto text = check_text(std::string_view(payload, size)); !text) {
            return Err{std::move(text).error()};
          }
        }
        return std::optional<ClientMessage>{
            ClientMessage{message_opcode_, rsv1, std::string_view(payload, size)}};
      }
      in_message_ = true;
      message_.assign(payload, size);
      message_checked_ = 0;
    } else {
      message_.append(payload, size);
    }
    // Text is checked as its fragments come: a client sending invalid UTF-8 is closed at once, not
    // after up to 2 MiB more of it.
    if (message_opcode_ == Opcode::Text && !message_compressed_) {
      const std::string_view received(message_);
      // The last fragment is checked to its very end, so a sequence still cut there fails. Earlier
      // ones stop at the last whole code point, and message_checked_ marks where the next check
      // begins.
      const std::size_t whole = fin ? received.size() : whole_code_points(received);
      if (auto text = check_text(received.substr(message_checked_, whole - message_checked_));
          !text) {
        return Err{std::move(text).error()};
      }
      message_checked_ = whole;
    }
    if (!fin) continue;
    in_message_ = false;
    // The message stays in `message_` until the next call; moved out so the next begins empty.
    control_.clear();
    // control_ is free for this: a view of it handed out earlier expired when this call began.
    std::swap(control_, message_);
    message_.clear();
    return std::optional<ClientMessage>{
        ClientMessage{message_opcode_, message_compressed_, std::string_view(control_)}};
  }
}

}  // namespace tarnwell::subscribe
