/*
 * Gives tests running io_context threads, plain blocking subscribers for a Unix socket, and sample
 * events. A client usually comes from connect_client and is passed to read_frame, which reads a
 * length and then a payload through read_exact, and that waits in wait_readable before each recv.
 * One absolute deadline is handed down the chain, so retries and partial reads do not extend it.
 * Failures come back as a status, a false or an empty descriptor, leaving the test to assert on
 * them.
 */
#pragma once
// Real Unix sockets and a real multi-threaded runtime for the IPC server tests.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "child_process.hpp"
#include "fanout/event_ring.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/ipc/frame_reader.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/sys/file_descriptor.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {

// The work guard keeps run() from returning while no handler is pending, so the threads are there
// before the test posts anything.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(boost::asio::make_work_guard(context)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { context.run(); });
  }
  ~Runtime() {
    guard_.reset();
    // Stopping drops handlers still queued; the joins must follow, since destroying a joinable
    // std::thread ends the process.
    context.stop();
    for (auto& t : threads_)
      t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Declared before guard_ and threads_, because the guard is built from it and members are
  // destroyed in reverse order.
  boost::asio::io_context context;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using sys::FileDescriptor;

inline sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the terminating zero from the initializer; a longer
  // path is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// Retries until the server listens (the file may exist a moment before listen()).
// Descriptors this process holds now.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  // The iterator's own descriptor is listed too, so compare two counts taken this way rather than
  // reading one as exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

inline FileDescriptor connect_client(const std::filesystem::path& path) {
  const auto deadline = Clock::now() + kDeadline;
  const sockaddr_un address = unix_address(path);
  while (Clock::now() < deadline) {
    // Each attempt uses a new socket, and a failed one is dropped before the pause.
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return FileDescriptor{};
}

// Leaves a socket file at `path` the way a killed earlier run does: bound, then closed.
inline bool leave_stale_socket(const std::filesystem::path& path) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  const sockaddr_un address = unix_address(path);
  // bind creates the file and closing the socket does not remove it; nothing listens, so a later
  // connect is refused.
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remainder is cut to whole milliseconds, so less than one left counts as passed.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also makes poll return above zero; the recv that follows tells
    // them apart from data.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

enum class ReadStatus { Ok, Eof, Timeout, Error };

// Eof covers a close before the first byte as well as one halfway, and bytes already read stay in
// `out`. Asking for zero bytes gives Ok without touching the socket.
inline ReadStatus read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (!wait_readable(fd, deadline)) return ReadStatus::Timeout;
    const ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got == 0) return ReadStatus::Eof;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadStatus::Error;
    }
    done += static_cast<std::size_t>(got);
  }
  return ReadStatus::Ok;
}

// The payload is meaningful only when status is Ok: it is sized before it is read, so after a
// failure its tail can be zero bytes.
struct Frame {
  ReadStatus status = ReadStatus::Ok;
  std::uint32_t length = 0;
  std::string payload;
};

// One frame as a subscriber sees it: the little-endian length, then the payload.
inline Frame read_frame(int fd, Clock::time_point deadline = Clock::now() + kDeadline) {
  Frame frame;
  std::uint8_t prefix[ipc::FRAME_PREFIX_BYTES];
  frame.status = read_exact(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline);
  if (frame.status != ReadStatus::Ok) return frame;
  frame.length = ipc::frame_length(prefix);
  // Checked before the resize, so a garbled prefix cannot ask for up to 4 GiB of memory.
  if (frame.length > ipc::MAX_FRAME_BYTES) {
    frame.status = ReadStatus::Error;
    return frame;
  }
  frame.payload.resize(frame.length);
  frame.status = read_exact(fd, frame.payload.data(), frame.length, deadline);
  return frame;
}

// A create event told apart by `time_us`, its record padded to `record_bytes` of text.
// The event as the frame pump hands it to the channel: encoded once into its frame.
inline EventRing::Item framed(const decode::JetstreamEvent& event) {
  return make_outbound(decode::view_of(event)).value();
}

// `record_bytes` is the length of the text value alone; the JSON around it comes on top.
// Everything but time_us and that text is the same in each event.
inline decode::JetstreamEvent make_event(std::int64_t time_us, std::size_t record_bytes = 32) {
  decode::JetstreamEvent event;
  event.did = "did:plc:ewvi7nxzyoun6zhxrhs64oiz";
  event.time_us = time_us;
  event.kind = decode::EventKind::Commit;
  decode::EventCommit commit;
  commit.rev = "3l3qo2vutsw2b";
  commit.operation = decode::CommitOperation::Create;
  commit.collection = "app.bsky.feed.post";
  commit.rkey = "3l3qo2vuowo2b";
  commit.cid = "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a";
  commit.record =
      "{\"$type\":\"app.bsky.feed.post\",\"text\":\"" + std::string(record_bytes, 'x') + "\"}";
  event.commit = std::move(commit);
  return event;
}

}  // namespace tarnwell::testing
