#include "frames_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>

#include "tarnwell/decode/cbor.hpp"

namespace tarnwell::replay {

std::optional<std::int64_t> message_seq(const std::string& message) {
  namespace cbor = decode::cbor;
  const cbor::Bytes bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto header = cbor::read_item(bytes);
  if (!header) return std::nullopt;
  const std::size_t header_size = header->raw().size();
  auto body = cbor::read_item(bytes.subspan(header_size), header_size);
  if (!body || !body->is(cbor::Type::Map)) return std::nullopt;
  const auto seq = body->map().find("seq");
  return seq ? seq->int64() : std::nullopt;
}

Result<std::vector<RecordedFrame>, std::string> read_frames_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot open " + path.string() + ": " + std::strerror(errno));
  std::vector<RecordedFrame> frames;
  for (;;) {
    unsigned char prefix[4];
    in.read(reinterpret_cast<char*>(prefix), sizeof prefix);
    if (in.gcount() == 0 && in.eof()) break;
    if (in.gcount() != sizeof prefix) return Err(path.string() + ": truncated length prefix");
    const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                                 (static_cast<std::uint32_t>(prefix[3]) << 24);
    std::string message(length, '\0');
    in.read(message.data(), length);
    if (static_cast<std::uint32_t>(in.gcount()) != length) {
      return Err(path.string() + ": truncated message of " + std::to_string(length) + " bytes");
    }
    const auto seq = message_seq(message);
    frames.push_back({std::make_shared<const std::string>(std::move(message)), seq});
  }
  return frames;
}

}  // namespace tarnwell::replay
