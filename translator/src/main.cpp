#include <csignal>

#include "lifecycle.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket (stdout, a departed subscriber) must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  return tarnwell::run_service(argc, argv);
}
