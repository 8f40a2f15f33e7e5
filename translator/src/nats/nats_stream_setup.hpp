#pragma once
// Makes sure the events have a stream: creates it with the configured limits when it is missing,
// and otherwise leaves the operator's stream as it is, checking only that it takes our subjects.

#include <nats/nats.h>

#include "common/error.hpp"
#include "nats/nats_settings.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::nats {

enum class StreamSetup { Created, Existing };

Result<StreamSetup, Error> ensure_stream(jsCtx* js, const NatsSettings& settings);

// The text of the last error of the NATS client on this thread, after `status`.
std::string nats_error_text(natsStatus status);

}  // namespace tarnwell::nats
