#pragma once
// Whole reads and writes on a descriptor: short transfers are continued and EINTR is retried,
// so callers see only real failures.

#include <string>
#include <string_view>

namespace tarnwell::sys {

// 0 once every byte is written, else the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// Appends everything up to end of file to `out`; 0, or the errno of the read that failed.
int read_to_end(int fd, std::string& out);

}  // namespace tarnwell::sys
