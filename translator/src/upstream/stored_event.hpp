#pragma once
// An event another instance published to the stream, made again into the event every sink takes:
// the payload's bytes as they were stored, what sinks route on read from the subject, the DID
// header and the payload's own time_us (the ingest's stamp, never a new one).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sink/journal_place.hpp"
#include "sink/outbound_event.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

struct StoredMessage {
  std::string_view subject;
  std::string_view did;  // unescaped: the payload's when it needs no escape, else the header's
  std::string_view payload;
};

// The event, or why the message is not one of ours (another subject under the prefix, no DID, no
// time_us, a payload too large for a frame).
Result<sink::EventItem, std::string> event_from_stored(const StoredMessage& message,
                                                       std::string_view subject_prefix,
                                                       sink::JournalPlace place);

// The payload's DID, from the key the encoder writes first, when it holds no escape and so reads
// as the Tarnwell-Did header would; nullopt otherwise (the caller asks the header).
std::optional<std::string_view> payload_did(std::string_view payload);

// The payload's time_us, from the key the encoder writes right after the DID.
Result<std::int64_t, std::string> stored_time_us(std::string_view payload);

}  // namespace tarnwell::upstream
