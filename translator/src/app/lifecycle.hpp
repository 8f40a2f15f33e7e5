#pragma once
// The process from start to exit: runtime, start-up steps, the wait over tasks and signals.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarnwell {

// Runs the whole service and returns the process exit status.
int run_service(int argc, char** argv);

// How a long-lived task ended.
struct TaskOutcome {
  enum class Kind { Returned, Failed, Abnormal };
  Kind kind = Kind::Returned;
  std::string err;  // the error's message, or what is known of the abnormal end
  std::vector<ErrorSubject> about = {};  // what a failure was about (path=, addr=, url=)
};

// The one log line for the task whose end ended the wait.
void log_task_end(std::string_view task, const TaskOutcome& outcome);

}  // namespace tarnwell
