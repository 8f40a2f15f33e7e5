/*
 * Names the calling thread; a failure to do so is ignored.
 */
#include "sink/background_sink.hpp"

#include <pthread.h>

namespace tarnwell::sink {

void BackgroundThreads::name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace tarnwell::sink
