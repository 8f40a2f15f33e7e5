#pragma once
// A pass-through stream layer that remembers the last write failure. Beast answers pings inside
// a read, so a failed pong surfaces as a failed read; this layer tells the two apart.

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwell::upstream {

template <class Next>
class WriteWatch {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WriteWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The failure of the most recent failed write since the last call, if any.
  std::optional<boost::system::error_code> take_write_error() {
    return std::exchange(write_error_, std::nullopt);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          next_.async_write_some(
              data, boost::asio::bind_executor(
                        executor, [this, handler = std::move(handler)](boost::system::error_code ec,
                                                                       std::size_t n) mutable {
                          if (ec) write_error_ = ec;
                          std::move(handler)(ec, n);
                        }));
        },
        token, buffers);
  }

 private:
  Next next_;
  std::optional<boost::system::error_code> write_error_;
};

// Closing the WebSocket tears down the layer underneath.
template <class Next>
void teardown(boost::beast::role_type role, WriteWatch<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteWatch<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tarnwell::upstream
