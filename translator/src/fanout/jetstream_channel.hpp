#pragma once

#include "fanout/event_channel.hpp"
#include "tarnwell/decode/event.hpp"

namespace tarnwell {

using JetstreamChannel = EventChannel<decode::JetstreamEvent>;

}  // namespace tarnwell
