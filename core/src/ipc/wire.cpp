#include "tarnwell/ipc/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "tarnwell/decode/json_text.hpp"

namespace tarnwell::ipc {
namespace {

using decode::append_json_int;
using decode::append_json_string;

// Enough for every member name, quote, colon and number of the largest event.
constexpr std::size_t FIXED_OVERHEAD = 256;

std::size_t estimated_size(const decode::JetstreamEvent& event) {
  std::size_t size = FIXED_OVERHEAD + event.did.size();
  if (event.commit) {
    const auto& c = *event.commit;
    size += c.rev.size() + c.collection.size() + c.rkey.size();
    if (c.cid) size += c.cid->size();
    if (c.record) size += c.record->size();
  }
  if (event.identity) {
    const auto& i = *event.identity;
    size += i.did.size() + i.time.size() + (i.handle ? i.handle->size() : 0);
  }
  if (event.account) {
    const auto& a = *event.account;
    size += a.did.size() + a.time.size() + (a.status ? a.status->size() : 0);
  }
  return size;
}

void append_member(std::string& out, std::string_view key_with_quotes_and_colon) {
  out += key_with_quotes_and_colon;
}

void append_commit(std::string& out, const decode::EventCommit& c) {
  append_member(out, "{\"rev\":");
  append_json_string(out, c.rev);
  append_member(out, ",\"operation\":");
  append_json_string(out, decode::to_string(c.operation));
  append_member(out, ",\"collection\":");
  append_json_string(out, c.collection);
  append_member(out, ",\"rkey\":");
  append_json_string(out, c.rkey);
  if (c.cid) {
    append_member(out, ",\"cid\":");
    append_json_string(out, *c.cid);
  }
  if (c.record) {
    // Already canonical compact JSON from the record converter.
    append_member(out, ",\"record\":");
    out += *c.record;
  }
  out.push_back('}');
}

void append_account(std::string& out, const decode::EventAccount& a) {
  append_member(out, "{\"seq\":");
  append_json_int(out, a.seq);
  append_member(out, ",\"did\":");
  append_json_string(out, a.did);
  append_member(out, ",\"time\":");
  append_json_string(out, a.time);
  out += a.active ? ",\"active\":true" : ",\"active\":false";
  if (a.status) {
    append_member(out, ",\"status\":");
    append_json_string(out, *a.status);
  }
  out.push_back('}');
}

void append_identity(std::string& out, const decode::EventIdentity& i) {
  append_member(out, "{\"seq\":");
  append_json_int(out, i.seq);
  append_member(out, ",\"did\":");
  append_json_string(out, i.did);
  append_member(out, ",\"time\":");
  append_json_string(out, i.time);
  if (i.handle) {
    append_member(out, ",\"handle\":");
    append_json_string(out, *i.handle);
  }
  out.push_back('}');
}

FrameError os_error(int error) {
  return FrameError{
      std::system_category().message(error) + " (os error " + std::to_string(error) + ")", error};
}

// Writes all of `data`, retrying short writes and EINTR. Sockets get MSG_NOSIGNAL so that a gone
// peer is an EPIPE value rather than a process-ending SIGPIPE; other descriptors (files, pipes in
// tests and tools) fall back to write().
Result<void, FrameError> write_all(int fd, const char* data, std::size_t size) {
  bool socket = true;
  while (size > 0) {
    const ssize_t written = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      return Err{os_error(errno)};
    }
    if (written == 0) return Err{FrameError{"failed to write whole buffer", 0}};
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return Ok{};
}

}  // namespace

Result<void, EncodeError> encode_event_into(const decode::JetstreamEvent& event, std::string& out) {
  out.reserve(out.size() + estimated_size(event));
  append_member(out, "{\"did\":");
  append_json_string(out, event.did);
  append_member(out, ",\"time_us\":");
  append_json_int(out, event.time_us);
  append_member(out, ",\"kind\":");
  append_json_string(out, decode::to_string(event.kind));
  if (event.commit) {
    append_member(out, ",\"commit\":");
    append_commit(out, *event.commit);
  }
  if (event.account) {
    append_member(out, ",\"account\":");
    append_account(out, *event.account);
  }
  if (event.identity) {
    append_member(out, ",\"identity\":");
    append_identity(out, *event.identity);
  }
  out.push_back('}');
  return Ok{};
}

Result<std::string, EncodeError> encode_event(const decode::JetstreamEvent& event) {
  std::string out;
  auto encoded = encode_event_into(event, out);
  if (!encoded) return Err{std::move(encoded.error())};
  return out;
}

Result<std::array<std::uint8_t, 4>, FrameError> frame_prefix(std::size_t payload_size) {
  if (payload_size > UINT32_MAX) return Err{FrameError{"frame exceeds u32", 0}};
  if (payload_size > MAX_FRAME_BYTES) {
    return Err{FrameError{"frame " + std::to_string(payload_size) +
                              " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(MAX_FRAME_BYTES),
                          0}};
  }
  const auto size = static_cast<std::uint32_t>(payload_size);
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
      static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
}

Result<void, FrameError> write_frame(int fd, std::string_view payload) {
  auto prefix = frame_prefix(payload.size());
  if (!prefix) return Err{std::move(prefix.error())};
  auto written = write_all(fd, reinterpret_cast<const char*>(prefix->data()), prefix->size());
  if (!written) return written;
  return write_all(fd, payload.data(), payload.size());
}

}  // namespace tarnwell::ipc
