/*
 * Changes the calling thread's signal mask for SIGINT and SIGTERM; both functions take the set
 * from one helper, so they cover the same signals.
 */
#include "app/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace tarnwell {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tarnwell
