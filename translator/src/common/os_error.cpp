/*
 * Turns error values into text; an Asio code gets its number appended only when it belongs to the
 * system category.
 */
#include "common/os_error.hpp"

#include "tarnwell/sys/error_text.hpp"

namespace tarnwell {

std::string os_error_text(int errnum) {
  return sys::os_error_text(errnum);
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace tarnwell
