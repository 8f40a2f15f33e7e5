// CAR bytes: reading must never crash or read outside the input; every stored block must be
// findable under its CID with a view inside the input, and every CID must have a text form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto blocks = tarnwell::decode::read_car_blocks(input);
  if (!blocks.ok()) {
    if (blocks.error().empty()) std::abort();
    return 0;
  }
  for (const auto& block : *blocks) {
    if (!block.data.empty() &&
        (block.data.data() < data || block.data.data() + block.data.size() > data + size)) {
      std::abort();
    }
    const auto* found = blocks->find(block.cid);
    if (found == nullptr || found->data() != block.data.data()) std::abort();
    const std::string text = tarnwell::decode::format_cid(block.cid);
    if (text.empty() || (block.cid.version == 1 && text[0] != 'b')) std::abort();
    (void)tarnwell::decode::record_block_to_json(block.data);
  }
  return 0;
}
