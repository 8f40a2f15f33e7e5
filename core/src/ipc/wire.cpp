#include "tarnwell/ipc/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "payload_writer.hpp"

namespace tarnwell::ipc {
namespace {

// Every member name, quote, colon and number of the largest event, so that only escapes can
// make the writer grow.
constexpr std::size_t FIXED_OVERHEAD = 200;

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

void write_commit(PayloadWriter& w, const decode::EventCommit& c) {
  w.raw("{\"rev\":");
  w.string(c.rev);
  w.raw(",\"operation\":");
  w.string(decode::to_string(c.operation));
  w.raw(",\"collection\":");
  w.string(c.collection);
  w.raw(",\"rkey\":");
  w.string(c.rkey);
  if (c.cid) {
    w.raw(",\"cid\":");
    w.string(*c.cid);
  }
  if (c.record) {
    // Already canonical compact JSON from the record converter.
    w.raw(",\"record\":");
    w.raw(*c.record);
  }
  w.raw('}');
}

void write_account(PayloadWriter& w, const decode::EventAccount& a) {
  w.raw("{\"seq\":");
  w.integer(a.seq);
  w.raw(",\"did\":");
  w.string(a.did);
  w.raw(",\"time\":");
  w.string(a.time);
  w.raw(a.active ? ",\"active\":true" : ",\"active\":false");
  if (a.status) {
    w.raw(",\"status\":");
    w.string(*a.status);
  }
  w.raw('}');
}

void write_identity(PayloadWriter& w, const decode::EventIdentity& i) {
  w.raw("{\"seq\":");
  w.integer(i.seq);
  w.raw(",\"did\":");
  w.string(i.did);
  w.raw(",\"time\":");
  w.string(i.time);
  if (i.handle) {
    w.raw(",\"handle\":");
    w.string(*i.handle);
  }
  w.raw('}');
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
  PayloadWriter w(out, estimated_size(event));
  w.raw("{\"did\":");
  w.string(event.did);
  w.raw(",\"time_us\":");
  w.integer(event.time_us);
  w.raw(",\"kind\":");
  w.string(decode::to_string(event.kind));
  if (event.commit) {
    w.raw(",\"commit\":");
    write_commit(w, *event.commit);
  }
  if (event.account) {
    w.raw(",\"account\":");
    write_account(w, *event.account);
  }
  if (event.identity) {
    w.raw(",\"identity\":");
    write_identity(w, *event.identity);
  }
  w.raw('}');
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
