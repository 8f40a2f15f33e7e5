#pragma once
// Conditions beside the upstream connection that make `/health` answer 503, registered by the
// parts that know them (the NATS sink) so that the endpoint depends on none of them.

#include <functional>
#include <string>

namespace tarnwell::health {

// Says why the service is unhealthy, or returns an empty string. Called on the endpoint's thread.
using Check = std::function<std::string()>;

void add_check(Check check);
// The first registered check's complaint; empty when every check is content.
std::string first_problem();

}  // namespace tarnwell::health
