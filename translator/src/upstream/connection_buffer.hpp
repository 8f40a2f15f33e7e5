#pragma once
// The one receive buffer of an upstream connection, as a stream layer under Beast's WebSocket
// stream. Beast reads only the upgrade response through it; after the handshake the frame reader
// parses messages in place, so one large receive serves dozens of firehose messages and a message
// costs no trip through the scheduler while its bytes are already here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwell::upstream {

template <class Next>
class ConnectionBuffer {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  static constexpr std::size_t kInitialCapacity = std::size_t{1} << 20;
  static constexpr std::size_t kMinimumRead = std::size_t{256} << 10;

  template <class... Args>
  explicit ConnectionBuffer(Args&&... args)
      : next_(std::forward<Args>(args)...), storage_(kInitialCapacity) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Bytes received and not consumed yet; valid until the next fill.
  std::span<const std::uint8_t> unread() const { return {storage_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

  // Receives once, after making room for at least `wanted` unread bytes in one piece.
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t wanted) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (storage_.size() - begin_ < wanted || storage_.size() - end_ < kMinimumRead) {
      std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (storage_.size() < std::max(wanted, end_ + kMinimumRead)) {
      storage_.resize(std::max({wanted, end_ + kMinimumRead, storage_.size() * 2}));
    }
    auto [ec, n] = co_await next_.async_read_some(
        boost::asio::buffer(storage_.data() + end_, storage_.size() - end_),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    end_ += n;
    co_return n > 0 ? boost::system::error_code{} : ec;
  }

  // Beast's side: the upgrade response is handed out only up to the blank line that ends its
  // head, so the frames the relay sends right behind it stay here.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          if (begin_ != end_ || boost::asio::buffer_size(into) == 0) {
            const std::size_t n = hand_out(into);
            // A handler may not run inside its initiating call.
            boost::asio::defer(executor, boost::beast::bind_front_handler(
                                             std::move(handler), boost::system::error_code{}, n));
            return;
          }
          if (storage_.size() - end_ < kMinimumRead) storage_.resize(end_ + kMinimumRead);
          next_.async_read_some(
              boost::asio::buffer(storage_.data() + end_, storage_.size() - end_),
              boost::asio::bind_executor(
                  executor, [this, into, handler = std::move(handler)](boost::system::error_code ec,
                                                                       std::size_t n) mutable {
                    end_ += n;
                    const std::size_t taken = n > 0 ? hand_out(into) : 0;
                    std::move(handler)(n > 0 ? boost::system::error_code{} : ec, taken);
                  }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  std::size_t hand_out(const Buffers& into) {
    std::size_t limit = std::min(end_ - begin_, boost::asio::buffer_size(into));
    for (std::size_t i = 0; in_response_head_ && i < limit; ++i) {
      // Tracks how much of "\r\n\r\n" the bytes handed out so far end with.
      const std::uint8_t c = storage_[begin_ + i];
      head_end_matched_ = c == '\r'   ? (head_end_matched_ == 2 ? 3 : 1)
                          : c == '\n' ? (head_end_matched_ % 2 == 1 ? head_end_matched_ + 1 : 0)
                                      : 0;
      if (head_end_matched_ == 4) {
        limit = i + 1;
        in_response_head_ = false;
      }
    }
    std::size_t copied = 0;
    for (auto it = boost::asio::buffer_sequence_begin(into);
         it != boost::asio::buffer_sequence_end(into) && copied < limit; ++it) {
      const boost::asio::mutable_buffer piece = *it;
      const std::size_t n = std::min(piece.size(), limit - copied);
      std::memcpy(piece.data(), storage_.data() + begin_ + copied, n);
      copied += n;
    }
    begin_ += copied;
    return copied;
  }

  Next next_;
  std::vector<std::uint8_t> storage_;
  std::size_t begin_ = 0;  // unread bytes are storage_[begin_, end_)
  std::size_t end_ = 0;
  bool in_response_head_ = true;
  int head_end_matched_ = 0;
};

}  // namespace tarnwell::upstream
