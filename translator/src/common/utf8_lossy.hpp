#pragma once
// Text that reaches a log line or an error report must be valid UTF-8: paths and network values
// may not be.

#include <string>
#include <string_view>

namespace tarnwell {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text);

// Replaces every maximal invalid byte sequence with U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tarnwell
