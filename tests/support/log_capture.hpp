#pragma once
// Captures the service's log lines (JSON layout, every level) by pointing stdout at a file.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "telemetry/logging.hpp"

namespace tarnwell::testing {

class LogCapture {
 public:
  LogCapture() {
    static const bool installed = [] {
      ::unsetenv("TARNWELL_LOG");
      return log::install(Logging{"debug", "json"}).ok();
    }();
    (void)installed;
    std::fflush(stdout);
    char name[] = "/tmp/tarnwell-log-XXXXXX";
    file_ = ::mkstemp(name);
    path_ = name;
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    ::close(file_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Lines holding every one of `parts`, e.g. a level and the line's exact fields object.
  int count(std::initializer_list<std::string_view> parts) const {
    std::istringstream lines(text());
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (std::string_view part : parts)
        all = all && line.find(part) != std::string::npos;
      found += all ? 1 : 0;
    }
    return found;
  }

 private:
  int file_ = -1;
  int saved_stdout_ = -1;
  std::string path_;
};

}  // namespace tarnwell::testing
