#pragma once
// What the status page needs to know beside the metrics: where the subscribe endpoint listens
// (its port may be one the system picked) and when the process started.

#include <chrono>
#include <string>

namespace tarnwell::status {

// Called once the subscribe endpoint listens, with the address it got ("127.0.0.1:6008").
void note_subscribe_address(std::string address);
// Empty while there is no subscribe endpoint.
std::string subscribe_address();

std::chrono::steady_clock::duration uptime();

}  // namespace tarnwell::status
