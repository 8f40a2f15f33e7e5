#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <memory>

namespace tarnwell::systemd {

std::function<void()> ready_once_listening(int listeners) {
  auto remaining = std::make_shared<std::atomic<int>>(listeners);
  return [remaining] {
    // A failed notification changes nothing here: systemd then times the start-up out itself.
    if (remaining->fetch_sub(1) == 1) (void)::sd_notify(0, "READY=1");
  };
}

void notify_stopping() {
  (void)::sd_notify(0, "STOPPING=1");
}

}  // namespace tarnwell::systemd
