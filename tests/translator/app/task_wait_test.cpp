// The wait over the long-lived tasks: the first end is logged once, with its outcome.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/task_wait.hpp"
#include "service_process.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;

// Drives TaskWait with small coroutines that return, fail, throw or sleep, and compares what it
// logs with literal text. Each test goes through log_of_wait, which first makes sure the logger is
// installed, once per process and after the environment is set, then swaps standard output for a
// file at descriptor level while the wait runs.
bool install_text_logger() {
  static const bool installed = [] {
    ::unsetenv("TARNWELL_LOG");
    ::setenv("NO_COLOR", "1", 1);
    return log::install(Logging{"info", "pretty"}).ok();
  }();
  return installed;
}

// Runs a wait over `tasks` on a fresh runtime and returns the log lines it wrote (text, no
// styling), captured by pointing stdout at a file.
template <class... Tasks>
std::string log_of_wait(Tasks... tasks) {
  EXPECT_TRUE(install_text_logger());
  testing::ScratchDir dir;
  const auto path = dir.path() / "log";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  {
    // The block destroys the runtime and its pending tasks while standard output is still the
    // file, so a line logged during teardown would be captured and counted too.
    asio::io_context io;
    TaskWait wait(io.get_executor());
    (wait.spawn(tasks.first, std::move(tasks.second)), ...);
    auto done = asio::co_spawn(io, wait.wait(), asio::use_future);
    // Stops as soon as the wait is over instead of running the context dry, which would take an
    // hour with a task from waits_forever.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io.run_one_for(std::chrono::seconds(5));
    done.get();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  return testing::read_file(path);
}

Task returns_ok() {
  co_return Ok{};
}
// The second part of the error must stay out of the log: the expected line has the message alone.
Task fails() {
  co_return Err(Error{"Address already in use (os error 98)", {"cause hidden"}});
}
Task throws() {
  // The co_return below is never reached but makes this a coroutine; a plain function would throw
  // in the test, while the argument is being built.
  throw std::runtime_error("boom");
  co_return Ok{};
}
Task waits_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return Ok{};
}

// Cuts after the first space only, so the padding of a shorter level stays: " INFO", but "ERROR".
std::string body_of(const std::string& log) {
  // Drops the timestamp: "<time> LEVEL target: message fields\n".
  return log.substr(log.find(' ') + 1);
}

TEST(TaskWait, EachOutcomeHasItsLine) {
  EXPECT_EQ(body_of(log_of_wait(std::pair{"upstream", returns_ok()})),
            " INFO tarnwell_translator: task returned Ok task=\"upstream\"\n");
  EXPECT_EQ(body_of(log_of_wait(std::pair{"metrics", fails()})),
            "ERROR tarnwell_translator: task exited with error task=\"metrics\" "
            "err=Address already in use (os error 98)\n");
  EXPECT_EQ(body_of(log_of_wait(std::pair{"ipc_server", throws()})),
            "ERROR tarnwell_translator: task panicked or was cancelled task=\"ipc_server\" "
            "err=task 1 panicked with message \"boom\"\n");
}

TEST(TaskWait, OnlyTheFirstEndIsLogged) {
  const std::string log =
      log_of_wait(std::pair{"upstream", waits_forever()}, std::pair{"ipc_server", waits_forever()},
                  std::pair{"metrics", fails()});
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("task=\"metrics\""), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwell
