#pragma once
// The process from start to exit: runtime, start-up steps, the wait over tasks and signals.

namespace tarnwell {

// Runs the whole service and returns the process exit status.
int run_service(int argc, char** argv);

}  // namespace tarnwell
