#pragma once
// The document behind GET /status.json: the service's counters and states for the status page,
// read from the same metrics a scrape shows (docs/operating.md, "Status page").

#include <string>

namespace tarnwell::status {

std::string status_json();

}  // namespace tarnwell::status
