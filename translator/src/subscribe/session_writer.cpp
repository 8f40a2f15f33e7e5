/*
 * Builds the frames one client is sent and writes them to its socket. A batch gathers in two
 * forms: whole frames copied or compressed into out_, and pieces_ that point at payloads owned
 * elsewhere; send_batch() turns both into one iovec list. Control frames wait as flags and are
 * framed only when send_control() runs. Everything that has to wait for the socket ends in
 * write_all(), and all sends share iov_, so one must finish before the next begins.
 */
#include "subscribe/session_writer.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gathered_write.hpp"
#include "tarnwell/subscribe/client_frames.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::subscribe {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Asio's own write takes at most this many buffers a call.
constexpr std::size_t kAsioBuffers = 64;

}  // namespace

void SessionWriter::add_message(std::string_view payload) {
  char header[kMaxHeaderSize];
  if (deflate_ != nullptr) {
    deflated_.clear();
    deflate_->compress(payload, deflated_);
    // The header carries the compressed length, so it can only be written after compress().
    out_.append(header, write_frame_header(header, Opcode::Text, deflated_.size(), true));
    out_ += deflated_;
    return;
  }
  out_.append(header, write_frame_header(header, Opcode::Text, payload.size()));
  out_ += payload;
}

void SessionWriter::add_message(const sink::OutboundEvent& event) {
  // Compressed bytes are not the event's own, so they are copied into out_ by the other overload.
  if (deflate_ != nullptr) {
    add_message(event.payload());
    return;
  }
  // The payload is sent from the event's own bytes; only the header is written here.
  char header[kMaxHeaderSize];
  const std::size_t size = write_frame_header(header, Opcode::Text, event.payload().size());
  // An offset, not a pointer: headers_ may move as it grows, so addresses are taken in
  // send_batch(). Two events with 4-byte headers get offsets 0 and 4.
  pieces_.push_back(Piece{headers_.size(), size, event.payload()});
  headers_.append(header, size);
}

void SessionWriter::add_frames(std::string_view frames) {
  // Header size 0 makes send_batch() add no header entry: the frames carry their own.
  pieces_.push_back(Piece{0, 0, frames});
}

void SessionWriter::drop_batch() {
  out_.clear();
  headers_.clear();
  pieces_.clear();
}

void SessionWriter::pong(std::string_view payload) {
  pong_payload_.assign(payload);
  pong_due_ = true;
}

void SessionWriter::ping() {
  ping_due_ = true;
}

asio::awaitable<error_code> SessionWriter::send_control() {
  control_.clear();
  char header[kMaxHeaderSize];
  if (pong_due_) {
    control_.append(header, write_frame_header(header, Opcode::Pong, pong_payload_.size()));
    control_ += pong_payload_;
    // Cleared before the write, so a pong() called while it is suspended sets the flag again for
    // the next call.
    pong_due_ = false;
  }
  if (ping_due_) {
    control_.append(header, write_frame_header(header, Opcode::Ping, 0));
    ping_due_ = false;
  }
  const error_code ec = co_await send_bytes(control_);
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::send_bytes(std::string_view bytes) {
  iov_.clear();
  iov_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
  const error_code ec = co_await write_all();
  if (!ec) metrics::subscribe_bytes_sent().inc(bytes.size());
  co_return ec;
}

asio::awaitable<error_code> SessionWriter::send_batch(std::size_t events) {
  std::size_t bytes = out_.size();
  iov_.clear();
  // out_ goes ahead of every piece, whatever order they were added in.
  if (!out_.empty()) iov_.push_back({out_.data(), out_.size()});
  for (const Piece& piece : pieces_) {
    if (piece.header_size != 0)
      iov_.push_back({headers_.data() + piece.header_offset, piece.header_size});
    iov_.push_back({const_cast<char*>(piece.payload.data()), piece.payload.size()});
    bytes += piece.header_size + piece.payload.size();
  }
  std::size_t first = 0;
  int error = 0;
  while (first < iov_.size()) {
    msghdr message{};
    message.msg_iov = iov_.data() + first;
    message.msg_iovlen = iov_.size() - first;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      advance_buffers(iov_, first, static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    // A full socket leaves `error` at 0, which sends the rest to the copy below: of 404 bytes with
    // 250 taken, the last 154.
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    break;
  }
  unsent_.clear();
  if (error == 0) {
    for (std::size_t i = first; i < iov_.size(); ++i)
      unsent_.append(static_cast<const char*>(iov_[i].iov_base), iov_[i].iov_len);
  }
  // Must follow the copy, since iov_ points into the out_ and headers_ cleared here. A failed
  // batch is dropped too.
  drop_batch();
  if (error != 0) co_return error_code(error, boost::system::system_category());
  if (!unsent_.empty()) {
    iov_.clear();
    iov_.push_back({unsent_.data(), unsent_.size()});
    const error_code ec = co_await write_all();
    if (ec) co_return ec;
  }
  // Reached only when the whole batch is written; a failure counts nothing, even if part went out.
  metrics::subscribe_events_sent().inc(events);
  metrics::subscribe_bytes_sent().inc(bytes);
  co_return error_code{};
}

// One sendmsg while the socket takes the buffers; when its buffer is full, Asio's own write of
// the next buffers is the wait for room (it cannot miss the moment the client drains the socket,
// as a bare wait begun after the failed call could). Each step that moves bytes is progress.
asio::awaitable<error_code> SessionWriter::write_all() {
  std::vector<asio::const_buffer> some;
  std::size_t first = 0;
  while (first < iov_.size()) {
    msghdr message{};
    message.msg_iov = iov_.data() + first;
    message.msg_iovlen = iov_.size() - first;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      stalled_since_.reset();
      advance_buffers(iov_, first, static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      stalled_since_.reset();
      co_return error_code(errno, boost::system::system_category());
    }
    if (!stalled_since_) stalled_since_ = Clock::now();
    some.clear();
    // Entries past the limit stay in iov_ for the next turn of the loop.
    for (std::size_t i = first; i < iov_.size() && some.size() < kAsioBuffers; ++i)
      some.emplace_back(iov_[i].iov_base, iov_[i].iov_len);
    auto [ec, written] =
        co_await socket_.async_write_some(some, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      stalled_since_.reset();
      co_return ec;
    }
    stalled_since_.reset();
    advance_buffers(iov_, first, written);
  }
  stalled_since_.reset();
  co_return error_code{};
}

}  // namespace tarnwell::subscribe
