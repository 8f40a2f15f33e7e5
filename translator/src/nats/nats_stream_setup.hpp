#pragma once
// Makes sure the events have a stream: creates it with the configured limits when it is missing,
// and otherwise checks the operator's stream against what the sink needs. A stream that cannot
// take our subjects or is sealed is refused; one that will drop or duplicate some events is used
// with a warning.

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "nats/nats_settings.hpp"
#include "nats/nats_subjects.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::nats {

struct StreamSetup {
  bool created = false;
  std::vector<std::string> warnings;  // what the operator should know about an existing stream
  std::uint64_t last_seq = 0;  // the stream's newest message, 0 when it holds none
  // The id of that message, when it is one of ours: where the ids of a restarted service go on.
  // Read only when a connection opens (newest_message_id()).
  std::optional<MessageIdParts> newest_id;
};

// `max_payload` is the server's, which every event below it may reach.
Result<StreamSetup, Error> ensure_stream(jsCtx* js, const NatsSettings& settings,
                                         std::int64_t max_payload);

// The id of the stream's message `seq`, if it carries one of ours; nothing when it cannot be read
// (gone with the stream's limits meanwhile, or no leader to answer now).
std::optional<MessageIdParts> newest_message_id(jsCtx* js, const std::string& stream,
                                                std::uint64_t seq);

// The checks on an existing stream's configuration: an error refuses it, warnings are returned.
Result<std::vector<std::string>, Error> check_stream(const jsStreamConfig& config,
                                                     const NatsSettings& settings,
                                                     std::int64_t max_payload);

// The text of the last error of the NATS client on this thread, after `status`.
std::string nats_error_text(natsStatus status);

}  // namespace tarnwell::nats
