#pragma once
// The single pass behind record_block_to_json: strict DAG-CBOR reading and canonical JSON writing
// at once, with faults reported in input order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnwell/decode/record.hpp"
#include "tarnwell/decode/text_arena.hpp"

namespace tarnwell::decode {

// Replaces `out` with the JSON text of the one data item that fills `block`; on failure `out` is
// unspecified and `error` says why.
bool write_record_json(std::span<const std::uint8_t> block, std::string& out, DagCborError& error);
// The same, with the text appended to `arena` and viewed by `out`; on failure `out` is unchanged
// and the arena may hold unused bytes.
bool write_record_json(std::span<const std::uint8_t> block, TextArena& arena, std::string_view& out,
                       DagCborError& error);

}  // namespace tarnwell::decode
