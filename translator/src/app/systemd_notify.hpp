#pragma once
// Start-up and shut-down as systemd's Type=notify expects to hear of them. Without NOTIFY_SOCKET
// (not started by systemd) every call does nothing.

#include <functional>

namespace tarnwell::systemd {

// A callable to hand to each of `listeners` listeners; the call that completes the count tells
// systemd READY=1. Calls past the count do nothing.
std::function<void()> ready_once_listening(int listeners);

// STOPPING=1: the service has begun to shut down.
void notify_stopping();

}  // namespace tarnwell::systemd
