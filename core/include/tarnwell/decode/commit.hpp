#pragma once
// The body of a #commit message: one commit event per repository op, all or nothing.

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/cid.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::decode {

// An op's `cid`: tag 42 around a byte string, the 0x00 multibase prefix optional; nothing when
// the value is anything else or the CID does not read.
std::optional<ContentId> parse_op_cid(cbor::Item value);

// The events of the commit in op order; `time_us` is stamped on every one.
Result<std::vector<JetstreamEvent>, DecodeError> decode_commit_body(cbor::Item body,
                                                                    std::int64_t time_us);

}  // namespace tarnwell::decode
