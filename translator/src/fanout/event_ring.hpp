#pragma once
// The service's event channel: a ring of encoded events between the frame pump and the local
// subscribers (the IPC socket's, and later the WebSocket endpoint's).

#include "fanout/event_channel.hpp"
#include "sink/outbound_event.hpp"

namespace tarnwell {

using sink::make_outbound;
using sink::OutboundEvent;
using EventRing = EventChannel<OutboundEvent>;

}  // namespace tarnwell
