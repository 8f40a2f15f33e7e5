#pragma once
// The one place an operating-system error number becomes text, for the service and the tools:
// the system's message and its number, "No such file or directory (os error 2)". What the error
// is about (a path, an address, a URL) goes beside it as a field: `path=...`.

#include <string>
#include <string_view>

namespace tarnwell::sys {

std::string os_error_text(int errnum);

// "<what>: <os error text> <field>=<value>", the shape of the tools' error lines.
std::string error_about(std::string_view what, int errnum, std::string_view field,
                        std::string_view value);

}  // namespace tarnwell::sys
