#pragma once
// Writes many buffers in one system call: the frames of events already waiting leave together,
// so a subscriber behind the stream catches up in a few large writes instead of one per event.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// A subscriber that goes away must cost an error value, not the process: every send passes
// MSG_NOSIGNAL (Asio adds it to its own sends where the platform has it).
#if !defined(BOOST_ASIO_HAS_MSG_NOSIGNAL)
#error "socket writes need MSG_NOSIGNAL"
#endif

namespace tarnwell {

// Drops the first `sent` bytes from the front of `buffers`, starting at `first`.
inline void advance_buffers(std::vector<iovec>& buffers, std::size_t& first, std::size_t sent) {
  while (first < buffers.size() && sent >= buffers[first].iov_len)
    sent -= buffers[first++].iov_len;
  if (sent > 0) {
    buffers[first].iov_base = static_cast<char*>(buffers[first].iov_base) + sent;
    buffers[first].iov_len -= sent;
  }
}

// Writes `buffers` whole (at most IOV_MAX of them): one sendmsg while the socket takes them
// (Asio's gathered write would split them into calls of 64 buffers each). When its buffer is full,
// the wait for room is Asio's own write of the next buffers, which cannot miss the moment the
// reader drains the socket, as a bare wait begun after the failed call could. `buffers` is
// consumed.
template <class Socket>
boost::asio::awaitable<boost::system::error_code> write_gathered(Socket& socket,
                                                                 std::vector<iovec>& buffers) {
  constexpr std::size_t kAsioBuffers = 64;
  std::vector<boost::asio::const_buffer> some;
  std::size_t first = 0;
  while (first < buffers.size()) {
    msghdr message{};
    message.msg_iov = buffers.data() + first;
    message.msg_iovlen = buffers.size() - first;
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      advance_buffers(buffers, first, static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
    some.clear();
    for (std::size_t i = first; i < buffers.size() && some.size() < kAsioBuffers; ++i)
      some.emplace_back(buffers[i].iov_base, buffers[i].iov_len);
    auto [ec, written] =
        co_await socket.async_write_some(some, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    advance_buffers(buffers, first, written);
  }
  co_return boost::system::error_code{};
}

}  // namespace tarnwell
