#pragma once
// The wait that ends the service: the first of the long-lived tasks' ends, SIGINT and SIGTERM.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/config/config.hpp"
#include "common/task.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

class TaskWait {
 public:
  explicit TaskWait(boost::asio::any_io_executor executor);
  ~TaskWait();
  TaskWait(const TaskWait&) = delete;
  TaskWait& operator=(const TaskWait&) = delete;

  // Starts `task` at once; its end becomes the next alternative of the wait.
  void spawn(std::string name, Task task);
  // The same on another executor, for a task that runs on a runtime of its own.
  void spawn(std::string name, Task task, boost::asio::any_io_executor executor);

  // Until this succeeds SIGTERM keeps its default effect.
  Result<void, Error> listen_sigterm();

  // Listens for SIGINT, then waits for the first alternative and logs it. Alternatives are
  // checked from a random one round the fixed order (tasks in spawn order, SIGINT, SIGTERM) so
  // none is favoured when several are ready together. The others are abandoned. Once both
  // listeners are in place, SIGINT and SIGTERM are unblocked on the calling thread: the process
  // blocks them from its first instruction so that none arriving during start-up is lost.
  // Returns whether the service ended well: after a signal or a task that returned Ok.
  boost::asio::awaitable<bool> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell
