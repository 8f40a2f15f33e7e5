#include <csignal>

#include "app/lifecycle.hpp"
#include "app/stop_signals.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket (stdout, a departed subscriber) must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that every thread inherits the mask.
  tarnwell::block_stop_signals();
  return tarnwell::run_service(argc, argv);
}
