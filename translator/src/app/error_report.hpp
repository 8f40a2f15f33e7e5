#pragma once
// The start-up failure report on standard error: "Error: ", the message, then its causes.

#include <string>

#include "app/config/config.hpp"

namespace tarnwell {

// "Error: message", then an empty line, "Caused by:" and each cause indented by four spaces
// (numbered when there are several); a multi-line cause keeps the indent on every line.
std::string format_error_report(const Error& error);

void print_error_report(const Error& error);

}  // namespace tarnwell
