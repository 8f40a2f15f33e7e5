#pragma once
// RFC 3339 date-times as relays send them in `time`, for the upstream lag.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwell::decode {

// Microseconds from the Unix epoch to the instant in UTC (offset applied, digits below a
// microsecond dropped), or nothing when `text` is not a full RFC 3339 date-time: a four-digit
// year, "-" month "-" day, "T", "t" or " ", hh:mm:ss, an optional fraction, then "Z", "z" or
// an offset "+hh:mm" / "-hh:mm".
std::optional<std::int64_t> parse_rfc3339_us(std::string_view text);

}  // namespace tarnwell::decode
