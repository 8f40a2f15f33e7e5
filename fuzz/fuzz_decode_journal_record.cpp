// Journal values read back from disk: decoding must never crash or read past the value, and a
// value it accepts must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwell/journal/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto record = tarnwell::journal::decode_value(value);
  if (!record) {
    if (tarnwell::journal::to_string(record.error()).empty()) std::abort();
    return 0;
  }
  std::string again;
  tarnwell::journal::encode_value(*record, again);
  if (again != value) std::abort();
  const auto key = tarnwell::journal::encode_key(record->relay_seq);
  if (tarnwell::journal::decode_key({key.data(), key.size()}) !=
      static_cast<std::uint64_t>(record->relay_seq)) {
    std::abort();
  }
  return 0;
}
