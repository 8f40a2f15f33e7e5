#pragma once
// What a listener does after a failed accept. Failures that heal by themselves (a client gone
// before it was accepted, the process or the system out of descriptors or memory) are retried,
// so that no client, and no burst of clients, can end the service.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace tarnwell {

// False when the failure cannot heal and the listener should end with it. Otherwise logs it at
// ERROR under `target` (`accept error` with `err` and the listener, rate-limited: a burst of
// clients must not flood the log) and returns after a short pause, in which clients can go away
// and free their descriptors.
boost::asio::awaitable<bool> recover_from_accept_failure(const boost::system::error_code& ec,
                                                         std::string_view target,
                                                         const ErrorSubject& listener);

}  // namespace tarnwell
