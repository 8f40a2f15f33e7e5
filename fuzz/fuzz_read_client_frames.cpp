// What a WebSocket client sends the subscribe endpoint, in pieces of any size: the reader must
// never crash, never hand out more than its limit, and say the same whether the bytes come at once
// or one piece at a time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwell/subscribe/client_frames.hpp"

namespace {

constexpr std::size_t kLimit = 4096;

// The messages (opcode and payload) and the close code the reader ends with, if any.
std::vector<std::string> read_all(std::string_view bytes, std::size_t piece, bool compression) {
  tarnwell::subscribe::ClientFrameReader reader(kLimit, compression);
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    if (at < bytes.size()) {
      const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
      reader.append(bytes.substr(at, n));
      at += n;
    }
    for (;;) {
      auto message = reader.next();
      if (!message) {
        out.push_back("error " + std::to_string(message.error().close_code));
        return out;
      }
      if (!*message) break;
      if ((*message)->payload.size() > kLimit) std::abort();
      out.push_back(std::to_string(static_cast<int>((*message)->opcode)) +
                    ((*message)->compressed ? "z " : " ") + std::string((*message)->payload));
    }
    if (at >= bytes.size()) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool compression = (data[0] & 0x80) != 0;
  const std::size_t piece = 1 + (data[0] & 0x3F);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (read_all(bytes, 0, compression) != read_all(bytes, piece, compression)) std::abort();
  return 0;
}
