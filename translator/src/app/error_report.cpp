/*
 * Formats a start-up error and its causes as plain text and writes it straight to the standard
 * error descriptor, so it also works before logging is installed.
 */
#include "app/error_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "tarnwell/sys/fd_io.hpp"

namespace tarnwell {
namespace {

// Empty text still yields one line holding just the prefix.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view prefix) {
  bool first = true;
  for (;;) {
    const auto newline = text.find('\n');
    out += first ? first_prefix : prefix;
    out.append(text.substr(0, newline));
    out.push_back('\n');
    first = false;
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message;
  out.push_back('\n');
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    append_indented(out, error.causes.front(), "    ", "    ");
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    std::string number = std::to_string(i);
    // The index is right-aligned in five columns, so "    0: " is seven wide, like the prefix of
    // the following lines. The min keeps the unsigned subtraction from wrapping for longer
    // numbers.
    const std::string first =
        std::string(5 - std::min<std::size_t>(5, number.size()), ' ') + number + ": ";
    append_indented(out, error.causes[i], first, "       ");
  }
  return out;
}

void print_error_report(const Error& error) {
  // Nothing is left to report a failure to.
  (void)sys::write_all(STDERR_FILENO, format_error_report(error));
}

}  // namespace tarnwell
