#include "common/os_error.hpp"

#include <cstring>

namespace tarnwell {

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace tarnwell
