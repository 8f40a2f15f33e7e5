// The process entry: the stop signals are held from the program's first constructor on.
#include <csignal>

#include "app/lifecycle.hpp"
#include "app/stop_signals.hpp"

namespace {

// The earliest code of the program itself: the dynamic loader has loaded and initialised the
// libraries (a few milliseconds after exec), and no constructor of the program nor any thread
// has run yet, so every thread inherits the mask. A SIGINT or SIGTERM before this point still
// ends the process by its default action; from here on it waits for the service to listen.
[[gnu::constructor(101)]] void hold_stop_signals() {
  tarnwell::block_stop_signals();
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket (stdout, a departed subscriber) must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  return tarnwell::run_service(argc, argv);
}
