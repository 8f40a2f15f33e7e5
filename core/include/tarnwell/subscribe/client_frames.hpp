#pragma once
// The WebSocket framing (RFC 6455) of the subscribe endpoint, server side: the headers of the
// frames it sends (never masked), and a reader of what clients send (always masked), which
// reassembles fragmented messages and enforces the protocol's rules (UTF-8 text, close codes that
// may be sent) and the endpoint's size limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwell/result.hpp"
#include "tarnwell/websocket/opcode.hpp"

namespace tarnwell::subscribe {

using Opcode = websocket::Opcode;

// Close codes the endpoint sends.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kInvalidPayload = 1007;  // text that is not UTF-8
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kMessageTooBig = 1009;
inline constexpr std::uint16_t kTryAgainLater = 1013;
}  // namespace close_code

// The longest frame header: 2 bytes, then a 64-bit length.
inline constexpr std::size_t kMaxHeaderSize = 10;

// Writes the header of a final, unmasked frame carrying `length` bytes into `out`; returns its
// size. `compressed` sets RSV1 (permessage-deflate).
std::size_t write_frame_header(char* out, Opcode opcode, std::uint64_t length,
                               bool compressed = false);

// A whole close frame: the code, then the reason (cut to the 123 bytes a control frame allows).
std::string close_frame(std::uint16_t code, std::string_view reason);

// Whether a peer may put `code` in a close frame (RFC 6455 section 7.4 and the IANA registry):
// 1004 is reserved, 1005, 1006 and 1015 only report a state locally, other codes under 3000 are
// unassigned.
bool is_sendable_close_code(std::uint16_t code);

struct ClientMessage {
  Opcode opcode = Opcode::Text;  // Text, Binary, Close, Ping or Pong
  bool compressed = false;       // RSV1 on its first frame: deflated (permessage-deflate)
  std::string_view payload;      // unmasked; valid until the next call on the reader
};

struct FrameError {
  std::uint16_t close_code = close_code::kProtocolError;
  std::string reason;
};

// A text message's payload checked as UTF-8 (1007 when it is not), for text the reader could not
// check itself: a compressed message, once inflated.
Result<void, FrameError> check_text(std::string_view text);

class ClientFrameReader {
 public:
  // `max_message`: the largest message, whole (its fragments together); past it the reader fails
  // with 1009. `compression`: whether permessage-deflate was negotiated (RSV1 allowed).
  ClientFrameReader(std::size_t max_message, bool compression)
      : max_message_(max_message), compression_(compression) {}

  // Bytes received from the client.
  void append(std::string_view bytes) { input_.append(bytes); }

  // The next complete message (control frames arrive whole, between a message's fragments
  // too); nothing until more bytes are needed. Uncompressed text is checked as UTF-8 fragment by
  // fragment, a close frame's code and reason too. After an error the connection must be closed
  // with the error's code.
  Result<std::optional<ClientMessage>, FrameError> next();

  // Bytes held: what a message still being received costs.
  std::size_t buffered() const { return input_.size() + message_.size(); }

 private:
  std::size_t max_message_;
  bool compression_;
  std::string input_;  // received, not yet parsed (from `consumed_` on)
  std::size_t consumed_ = 0;
  std::string message_;              // a fragmented message's fragments so far
  std::size_t message_checked_ = 0;  // bytes of `message_` known to be whole UTF-8 code points
  std::string control_;              // the last control frame's payload
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::Text;
  bool message_compressed_ = false;
};

}  // namespace tarnwell::subscribe
