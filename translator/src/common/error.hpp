#pragma once
// The service's error value: what failed, and why, outermost first.

#include <string>
#include <vector>

namespace tarnwell {

// `message` alone is what log lines show; the causes follow it in a start-up report.
struct Error {
  std::string message;
  std::vector<std::string> causes;
};

}  // namespace tarnwell
