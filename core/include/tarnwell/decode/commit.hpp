#pragma once
// The body of a #commit message: one commit event per repository op, all or nothing.

#include <cstdint>
#include <optional>

#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/cid.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::decode {

// An op's `cid`: tag 42 around a byte string, the 0x00 multibase prefix optional; nothing when
// the value is anything else or the CID does not read.
std::optional<ContentId> parse_op_cid(cbor::Item value);

// Appends the events of the commit to `frame` in op order; `time_us` is stamped on every one.
// On failure some of them may have been appended.
Result<void, DecodeError> decode_commit_body(cbor::Item body, std::int64_t time_us,
                                             DecodedFrame& frame);

}  // namespace tarnwell::decode
