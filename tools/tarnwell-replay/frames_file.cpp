#include "frames_file.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/sys/error_text.hpp"
#include "tarnwell/sys/fd_io.hpp"
#include "tarnwell/sys/file_descriptor.hpp"

namespace tarnwell::replay {
namespace {

// Fills each message from the file itself, `offsets[i]` being where message i starts (past its
// length prefix). The bytes are already in hand, but on some virtual machines the kernel's first
// read of a page that only the program has written is slow enough to make the relay, not the
// client under test, the bottleneck of a first pass; pages the kernel filled itself serve at full
// speed.
bool fill_by_kernel(int fd, std::vector<std::string>& messages,
                    const std::vector<std::size_t>& offsets) {
  char prefix[4];
  std::vector<iovec> pieces;
  std::size_t next = 0;
  while (next < messages.size()) {
    pieces.clear();
    const off_t start = static_cast<off_t>(offsets[next] - sizeof prefix);
    std::size_t total = 0;
    std::size_t last = next;
    for (; last < messages.size() && pieces.size() + 2 <= IOV_MAX; ++last) {
      pieces.push_back({prefix, sizeof prefix});
      pieces.push_back({messages[last].data(), messages[last].size()});
      total += sizeof prefix + messages[last].size();
    }
    const ssize_t got = ::preadv(fd, pieces.data(), static_cast<int>(pieces.size()), start);
    if (got < 0 && errno == EINTR) continue;
    // A short read would need the pieces cut where it stopped; reading from a copy is as good.
    if (got != static_cast<ssize_t>(total)) return false;
    next = last;
  }
  return true;
}

}  // namespace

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
  const sys::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err(sys::error_about("cannot open", errno, "path", path.string()));
  std::string bytes;
  if (const int failed = sys::read_to_end(fd.get(), bytes); failed != 0) {
    return Err(sys::error_about("cannot read", failed, "path", path.string()));
  }

  std::vector<std::string> messages;
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return Err("truncated length prefix path=" + path.string());
    const auto* prefix = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                                 (static_cast<std::uint32_t>(prefix[3]) << 24);
    at += 4;
    if (bytes.size() - at < length) {
      return Err("truncated message of " + std::to_string(length) + " bytes path=" + path.string());
    }
    messages.emplace_back(length, '\0');
    offsets.push_back(at);
    at += length;
  }
  if (!fill_by_kernel(fd.get(), messages, offsets)) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      std::memcpy(messages[i].data(), bytes.data() + offsets[i], messages[i].size());
  }
  bytes = std::string();

  std::vector<RecordedFrame> frames;
  frames.reserve(messages.size());
  for (std::string& message : messages) {
    const auto seq = message_seq(message);
    frames.push_back({std::make_shared<const std::string>(std::move(message)), seq});
  }
  return frames;
}

}  // namespace tarnwell::replay
