#pragma once
// Conditions beside the upstream connection that make `/health` answer 503, registered by the
// parts that know them (the NATS sink) so that the endpoint depends on none of them.

#include <functional>
#include <string>
#include <vector>

namespace tarnwell::health {

// Says why the service is unhealthy, or returns an empty string. Called on the endpoint's thread.
using Check = std::function<std::string()>;

void add_check(Check check);
// The first registered check's complaint; empty when every check is content.
std::string first_problem();

// Every complaint, the registered checks' first (a sink that holds intake back explains a missing
// upstream too), then "upstream disconnected" while there is no relay connection. Healthy when
// empty.
std::vector<std::string> problems();

}  // namespace tarnwell::health
