#pragma once

#include <nats/nats.h>

namespace tarnwell::nats {

// natsMsg_Destroy hands a message to the client library's collector thread, and the collector,
// back in its wait as soon as it has freed one, is woken again by nearly every next destroy: two
// thread switches per message, more than the rest of an edge's work on it at live rate. In the
// library versions whose destroy is only "collect, or else free" (3.4, checked against its
// code), its own free function, exported though not in its header, frees on the caller's
// thread instead. Other versions keep the documented call.
#if NATS_VERSION_MAJOR == 3 && NATS_VERSION_MINOR == 4
extern "C" void natsMsg_free(void* message);
inline void free_message(natsMsg* message) {
  if (message != nullptr) natsMsg_free(message);
}
#else
inline void free_message(natsMsg* message) {
  natsMsg_Destroy(message);
}
#endif

}  // namespace tarnwell::nats
