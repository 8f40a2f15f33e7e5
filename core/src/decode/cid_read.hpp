#pragma once
// read_cid without the result wrapper, for the CAR reader's per-section loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarnwell/decode/cid.hpp"

namespace tarnwell::decode {

// Fills `cid` and advances `pos`; returns the failure reason, or an empty view on success.
std::string_view read_cid_into(std::span<const std::uint8_t> buf, std::size_t& pos, ContentId& cid);

}  // namespace tarnwell::decode
