/*
 * Ends the service at once with exit status 1, ignoring its arguments.
 */
#include "lifecycle.hpp"

namespace tarnwell {

int run_service(int, char**) { return 1; }

}  // namespace tarnwell
