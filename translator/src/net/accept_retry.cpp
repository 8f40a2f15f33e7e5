#include "net/accept_retry.hpp"

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/os_error.hpp"
#include "telemetry/log_rate_limit.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;

// Long enough that a listener out of descriptors does not spin, short enough that a freed
// descriptor is used soon.
constexpr std::chrono::milliseconds kPause{250};

bool heals(const boost::system::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one connection
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<bool> recover_from_accept_failure(const boost::system::error_code& ec,
                                                  std::string_view target,
                                                  const ErrorSubject& listener) {
  if (!heals(ec)) co_return false;
  log::error_limited(
      target, "accept error",
      {log::display("err", os_error_text(ec)), log::display(listener.name, listener.value)});
  asio::steady_timer pause(co_await asio::this_coro::executor, kPause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

}  // namespace tarnwell
