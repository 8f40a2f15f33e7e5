#pragma once
// Compact JSON text primitives shared by record conversion and the IPC event encoder.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::decode {

// Quoted string: escapes only '"', '\\' and bytes below 0x20 (\b \t \n \f \r, others \u00xx);
// "/", 0x7F and UTF-8 sequences pass through as raw bytes. The bytes are not checked for UTF-8.
void append_json_string(std::string& out, std::string_view text);

void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

// Shortest round-trip digits laid out as "1.0", "12.5", "0.00001", "1e+16", "1.5e-7", "-0.0":
// plain notation for decimal exponents -5..15, exponent notation otherwise. NaN and infinities
// become null.
void append_json_double(std::string& out, double value);

}  // namespace tarnwell::decode
