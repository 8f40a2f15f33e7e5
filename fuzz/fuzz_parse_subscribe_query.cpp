// The query string of a subscribe request and the options it names: parsing must never crash,
// a refusal is one line, and whatever is accepted passes the options' own checks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwell/subscribe/subscribe_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnwell::subscribe::parse_subscribe_query(query);
  if (!parsed) {
    if (parsed.error().empty() || parsed.error().find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (!tarnwell::subscribe::check_options(parsed->options)) std::abort();
  for (const auto& collection : parsed->options.wanted_collections) {
    if (!tarnwell::subscribe::is_collection_pattern(collection)) std::abort();
  }
  return 0;
}
