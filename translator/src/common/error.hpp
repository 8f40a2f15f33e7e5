#pragma once
// The service's error value: what failed, and why, outermost first.

#include <string>
#include <vector>

#include "tarnwell/result.hpp"

namespace tarnwell {

// `message` alone is what log lines show; the causes follow it in a start-up report.
struct Error {
  std::string message;
  std::vector<std::string> causes;
};

// The failed result for an error without causes.
inline Err<Error> fail(std::string message) {
  return Err<Error>{Error{std::move(message), {}}};
}

}  // namespace tarnwell
