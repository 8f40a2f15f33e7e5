// Record blocks: conversion must never crash, accepted blocks must give well-formed output
// (valid UTF-8, since every text was checked, with balanced brackets outside strings), and the
// value tree must agree with the direct conversion.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tarnwell/decode/record.hpp"

namespace {

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (lead > 0xf4 || length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool balanced(const std::string& json) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;  // controls must have been escaped
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (depth < 0) return false;
  }
  return depth == 0 && !in_string;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  auto json = tarnwell::decode::record_block_to_json(block);
  if (json.ok()) {
    if (json->empty() || !valid_utf8(*json) || !balanced(*json)) std::abort();
  } else if (json.error().diagnostic().empty()) {
    std::abort();
  }
  // The value tree must accept exactly the same blocks and give the same text.
  auto tree = tarnwell::decode::decode_record(block);
  if (tree.ok() != json.ok()) std::abort();
  if (tree.ok() && tarnwell::decode::record_to_json(*tree) != *json) std::abort();
  return 0;
}
