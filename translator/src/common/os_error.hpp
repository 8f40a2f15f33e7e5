#pragma once
// Operating-system errors as text: the system's message and its number, "No such file or
// directory (os error 2)" (tarnwell/sys/error_text.hpp, shared with the tools), for errno values
// and Asio's error codes alike.

#include <string>

#include <boost/system/error_code.hpp>

namespace tarnwell {

std::string os_error_text(int errnum);
// Errors of other categories (Asio's own, end of file, ...) keep their message alone.
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace tarnwell
