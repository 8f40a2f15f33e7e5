#pragma once
// The configuration's paths as the running user finds them: relative paths (resolved against the
// working directory, which under systemd is /), directories of the cursor and the socket that are
// missing or not writable, NATS files that cannot be read. Unlike the other warnings these
// depend on the machine and the user, so --check-config run as another user than the service's
// may see different ones than start-up.

#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/config_warnings.hpp"

namespace tarnwell {

// `document` is the text `config` was decoded from (for the lines).
std::vector<ConfigWarning> path_warnings(std::string_view document, const Config& config);

}  // namespace tarnwell
