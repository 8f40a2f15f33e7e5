#pragma once
// A long-lived task ends with success or an error value; an escaped exception is an abnormal end.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

using TaskResult = Result<void, Error>;
using Task = boost::asio::awaitable<TaskResult>;

}  // namespace tarnwell
