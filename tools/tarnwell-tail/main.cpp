// tarnwell-tail: prints every event of a tarnwell-translator IPC socket, of its NATS stream or of
// its WebSocket subscribe endpoint, as one line of JSON.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "nats_consumer.hpp"
#include "tarnwell/decode/rfc3339.hpp"
#include "tarnwell/ipc/frame_reader.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/sys/error_text.hpp"
#include "tarnwell/sys/fd_io.hpp"
#include "ws_consumer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the exit status, so a caller can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "tarnwell-tail: %s\n", message.c_str());
  return 1;
}

using tarnwell::sys::error_about;
using tarnwell::sys::os_error_text;

// Lines leave in large writes while events pour in, and at once when the socket goes quiet, so
// a pipeline sees every event promptly without a syscall per line.
class StdoutBuffer {
 public:
  // Room for a text just under the threshold plus one payload of the largest size and its newline,
  // so that adding a line need not reallocate.
  StdoutBuffer() { text_.reserve(kFlushAt + tarnwell::ipc::MAX_FRAME_BYTES + 1); }
  bool add_line(std::string_view payload) {
    text_ += payload;
    text_.push_back('\n');
    // Below the threshold the line just stays buffered. False means that a flush was tried and
    // failed, with the reason in errno.
    return text_.size() < kFlushAt || flush();
  }
  bool flush() {
    // write_all returns its error number; it is copied to errno, where the callers look for it.
    if (const int error = tarnwell::sys::write_all(STDOUT_FILENO, text_); error != 0) {
      errno = error;
      return false;
    }
    text_.clear();
    return true;
  }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 16;
  std::string text_;
};

// Reports the rate since the last report, not since the start: 1500 more events in 1.5 seconds
// print as 1000 events/s. It has no timer, so the read loop must keep calling tick.
class RateReport {
 public:
  explicit RateReport(bool on) : on_(on) {}
  void tick(std::uint64_t total) {
    if (!on_) return;
    const auto now = Clock::now();
    const std::chrono::duration<double> elapsed = now - since_;
    if (elapsed.count() < 1.0) return;
    std::fprintf(stderr, "tarnwell-tail: %.0f events/s, %llu events\n",
                 static_cast<double>(total - counted_) / elapsed.count(),
                 static_cast<unsigned long long>(total));
    since_ = now;
    counted_ = total;
  }

 private:
  bool on_;
  Clock::time_point since_ = Clock::now();
  std::uint64_t counted_ = 0;
};

// Returns a connected descriptor, or -1 with error filled in.
int connect_to(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because the terminating zero, already there from
  // the zeroed address, needs a byte. No system call has failed at this point, so the error number
  // is chosen by hand.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = error_about("cannot connect", path.empty() ? ENOENT : ENAMETOOLONG, "path", path);
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The text is built before close, which could overwrite errno.
    error = error_about("cannot connect", errno, "path", path);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// "-" reads the frames from standard input (`tarnwell-journal read --frames | tarnwell-tail -`).
int run(const std::string& socket_path, std::optional<std::uint64_t> count, bool rate) {
  const bool from_stdin = socket_path == "-";
  std::string error;
  const int fd = from_stdin ? STDIN_FILENO : connect_to(socket_path, error);
  if (fd < 0) return fail(error);

  tarnwell::ipc::FrameReader frames;
  StdoutBuffer out;
  RateReport report(rate);
  std::uint64_t total = 0;
  // The loop compares only after counting an event, so a count of 0 would never match there. The
  // connection is made first, so a bad path fails even then.
  if (count && *count == 0) return 0;
  // Each round prints every complete frame, then tries to read without blocking. Only when nothing
  // is there does it flush and wait.
  for (;;) {
    std::string_view payload;
    tarnwell::ipc::FrameReader::Status status;
    while ((status = frames.next(payload)) == tarnwell::ipc::FrameReader::Status::Frame) {
      if (!out.add_line(payload))
        return fail("writing to standard output: " + os_error_text(errno));
      // Without a count the optional is empty and equals no total, so the loop runs on.
      if (++total == count) {
        return out.flush() ? 0 : fail("writing to standard output: " + os_error_text(errno));
      }
    }
    if (status == tarnwell::ipc::FrameReader::Status::TooLong) {
      // The events before the bad length are still delivered; nothing after it could be cut into
      // frames.
      out.flush();
      return fail("frame length " + std::to_string(frames.declared_length()) + " exceeds " +
                  std::to_string(tarnwell::ipc::MAX_FRAME_BYTES) + " bytes");
    }
    // Called once a round, also after a wait that timed out, so a rate is reported even while no
    // events come.
    report.tick(total);

    const auto space = frames.write_space();
    ssize_t got = -1;
    if (!from_stdin) {
      // The flag makes this one call non-blocking and leaves the socket's mode alone.
      got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    } else if (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 0) == 0) {
      // A pipe or file is not a socket, and its descriptor is shared: no MSG_DONTWAIT, no
      // O_NONBLOCK, but a look first.
      errno = EAGAIN;
    } else {
      // poll also reports a hang-up as ready, so the end of a pipe arrives here as a read of 0
      // bytes.
      got = ::read(fd, space.data(), space.size());
    }
    if (got > 0) {
      frames.commit(static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      if (!out.flush()) return fail("writing to standard output: " + os_error_text(errno));
      // An end between frames is a normal finish. Inside one it is a failure: a 100-byte payload
      // cut after 20 bytes is reported as 24 of 104, the prefix included.
      if (frames.pending_bytes() == 0) return 0;
      return fail("truncated frame: the connection closed after " +
                  std::to_string(frames.pending_bytes()) + " of " +
                  std::to_string(frames.pending_frame_size()) + " bytes");
    }
    // A signal interrupted the call before any data came, so the round is simply repeated.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(from_stdin ? "reading standard input: " + os_error_text(errno)
                             : error_about("reading the socket", errno, "path", socket_path));
    // Idle: hand out what is buffered, then wait (waking each second while reporting a rate).
    if (!out.flush()) return fail("writing to standard output: " + os_error_text(errno));
    // The result of the wait is not needed, as the next round reads again and finds data, the end
    // or an error by itself.
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, rate ? 1000 : -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Prints each event of a tarnwell-translator IPC socket, of its NATS stream or of its "
      "WebSocket subscribe endpoint, as one line of JSON",
      "tarnwell-tail"};
  std::string socket_path;
  std::optional<std::uint64_t> count;
  bool rate = false;
  tarnwell::tail::NatsTailOptions nats;
  // Set before the option is registered, because capture_default_str takes the value it finds for
  // the help text.
  nats.stream = "TARNWELL";
  auto* socket = app.add_option("SOCKET", socket_path,
                                "path of the IPC socket (ipc_socket_path), or - for frames in the "
                                "same format on standard input (tarnwell-journal read --frames)");
  app.add_option("--count,-n", count, "stop after N events");
  app.add_flag("--rate", rate, "print the running event rate to standard error each second");
  auto* nats_url = app.add_option("--nats", nats.servers,
                                  "read the NATS stream instead: server URLs, comma-separated");
  app.add_option("--stream", nats.stream, "the stream's name")
      ->needs(nats_url)
      ->capture_default_str();
  auto* durable = app.add_option("--durable", nats.durable,
                                 "durable consumer name: runs with one name share the events, "
                                 "and a new run resumes where the last stopped")
                      ->needs(nats_url);
  app.add_option("--filter", nats.filter, "subject filter, e.g. tarnwell.commit.app.bsky.feed.>")
      ->needs(nats_url);
  // With the needs on --durable, each of the two options requires the other.
  nats_url->needs(durable)->excludes(socket);
  tarnwell::tail::WsTailOptions ws;
  std::string cursor;
  auto* ws_url = app.add_option("--ws", ws.url,
                                "read the WebSocket subscribe endpoint instead: "
                                "ws://host:port/subscribe");
  app.add_option("--collection", ws.collections,
                 "with --ws: only commits in this collection (an NSID, or a prefix such as "
                 "app.bsky.feed.*); repeat for several")
      ->needs(ws_url);
  app.add_option("--did", ws.dids, "with --ws: only events of this DID; repeat for several")
      ->needs(ws_url);
  app.add_option("--cursor", cursor,
                 "with --ws: from this time on (microseconds since the Unix epoch, or RFC 3339)")
      ->needs(ws_url);
  // Together with the exclusion above, this lets at most one of the three sources through.
  ws_url->excludes(socket)->excludes(nats_url);
  CLI11_PARSE(app, argc, argv);
  if (!ws.url.empty()) {
    if (!cursor.empty()) {
      std::int64_t us = 0;
      const auto [end, error] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), us);
      // The number has to fill the whole text. In 2024-01-01T00:00:00Z parsing stops after 2024,
      // so the text goes to the RFC 3339 parser instead.
      if (error == std::errc() && end == cursor.data() + cursor.size()) {
        ws.cursor_us = us;
      } else {
        ws.cursor_us = tarnwell::decode::parse_rfc3339_us(cursor);
      }
      if (!ws.cursor_us) {
        return fail("--cursor takes microseconds since the Unix epoch or an RFC 3339 time, got " +
                    cursor);
      }
    }
    ws.count = count;
    return tarnwell::tail::run_ws_tail(ws);
  }
  if (!nats.servers.empty()) {
    nats.count = count;
    return tarnwell::tail::run_nats_tail(nats);
  }
  // SOCKET cannot be a required option, since the other sources replace it, so its absence is
  // noticed only here.
  if (socket_path.empty()) {
    std::fprintf(stderr, "tarnwell-tail: give SOCKET, --nats URL --durable NAME, or --ws URL\n");
    return 1;
  }
  return run(socket_path, count, rate);
}
