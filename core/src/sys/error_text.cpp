/*
 * Builds error texts that pair the system's message for an errno value with the value itself.
 */
#include "tarnwell/sys/error_text.hpp"

#include <cstring>

namespace tarnwell::sys {

// An errnum of 2 gives `No such file or directory (os error 2)` on Linux.
std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_about(std::string_view what, int errnum, std::string_view field,
                        std::string_view value) {
  std::string text(what);
  text += ": ";
  text += os_error_text(errnum);
  text += ' ';
  text += field;
  text += '=';
  text += value;
  return text;
}

}  // namespace tarnwell::sys
