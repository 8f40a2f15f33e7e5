#pragma once
// The service's error value: what failed, why (outermost first), and what it is about.

#include <string>
#include <vector>

#include "tarnwell/result.hpp"

namespace tarnwell {

// The object an error concerns, as a log field beside the operating system's text: a socket
// path, a listening address, a URL. "No such file or directory" alone does not say which file.
struct ErrorSubject {
  std::string name;  // "path", "addr" or "url"
  std::string value;
};

// `message` alone is what log lines show, followed by the subjects as fields; the causes follow
// the message in a start-up report.
struct Error {
  std::string message;
  std::vector<std::string> causes;
  std::vector<ErrorSubject> about = {};
};

// The failed result for an error without causes.
inline Err<Error> fail(std::string message) {
  return Err<Error>{Error{std::move(message), {}}};
}

// The failed result for an error about one object, e.g. fail_about(os_error_text(errno),
// "path", shown_path).
inline Err<Error> fail_about(std::string message, std::string name, std::string value) {
  return Err<Error>{Error{std::move(message), {}, {{std::move(name), std::move(value)}}}};
}

}  // namespace tarnwell
