/*
 * Moves whole byte sequences through a file descriptor, returning 0 or the errno of the failure.
 */
#include "tarnwell/sys/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnwell::sys {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered; the rest goes out next time round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_to_end(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tarnwell::sys
