/*
 * Runs the long-lived tasks and suspends one waiter until a task ends or a stop signal comes. Each
 * task and each signal has a slot in a shared list; a completion handler fills its slot through
 * mark(), which wakes wait() to scan the list again. Call listen_sigterm() before wait(), which
 * unblocks both signals: without a listener, SIGTERM would kill the process by its default action.
 */
#include "app/task_wait.hpp"

#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lifecycle.hpp"
#include "app/stop_signals.hpp"
#include "common/os_error.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell {

namespace asio = boost::asio;

struct TaskWait::State {
  explicit State(asio::any_io_executor executor)
      : executor(executor), notifier(executor, 1), sigint(executor), sigterm(executor) {}

  struct Alternative {
    std::string name;  // a task's name; empty for the signals
    std::optional<TaskOutcome> ended;
    bool signalled = false;
  };

  // An empty outcome means a signal. The slot is filled before the wake-up is sent, so the woken
  // scan finds it.
  void mark(std::size_t index, std::optional<TaskOutcome> outcome) {
    {
      std::lock_guard lock(mutex);
      if (outcome)
        alternatives[index].ended = std::move(outcome);
      else
        alternatives[index].signalled = true;
    }
    // One pending wake-up is enough: the waiter rescans every alternative.
    notifier.try_send(boost::system::error_code{});
  }

  asio::any_io_executor executor;
  std::mutex mutex;
  // Guarded by `mutex`, as tasks may end on other executors' threads. Slots are only appended,
  // because handlers hold on to their index.
  std::vector<Alternative> alternatives;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> notifier;
  // Two sets rather than one, so that each signal marks its own slot and gets its own log line.
  asio::signal_set sigint;
  asio::signal_set sigterm;
  std::size_t next_task_id = 1;
};

namespace {

// For task 3, a std::exception saying "boom" gives: task 3 panicked with message "boom". Anything
// else thrown leaves just: task 3 panicked. `failure` must not be null.
TaskOutcome abnormal_end(std::size_t task_id, const std::exception_ptr& failure) {
  std::string description = "task " + std::to_string(task_id) + " panicked";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    description += " with message \"";
    description += error.what();
    description += "\"";
  } catch (...) {
  }
  return {TaskOutcome::Kind::Abnormal, std::move(description)};
}

// `count` must be at least 1, since count - 1 would wrap at zero; wait() adds the two signal slots
// before it calls this.
std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace

TaskWait::TaskWait(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TaskWait::~TaskWait() = default;

void TaskWait::spawn(std::string name, Task task) {
  spawn(std::move(name), std::move(task), state_->executor);
}

void TaskWait::spawn(std::string name, Task task, asio::any_io_executor executor) {
  std::size_t index = 0;
  std::size_t task_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    index = state_->alternatives.size();
    // Ids start at 1 and slots at 0: the first task spawned is task 1 in slot 0.
    task_id = state_->next_task_id++;
    state_->alternatives.push_back({std::move(name), std::nullopt, false});
  }
  // The handlers hold the state weakly: a task still running when the wait is over must not
  // keep the signal listeners alive through its own frame.
  asio::co_spawn(std::move(executor), std::move(task),
                 [weak = std::weak_ptr<State>(state_), index, task_id](std::exception_ptr failure,
                                                                       TaskResult result) {
                   const auto state = weak.lock();
                   if (!state) return;
                   // The exception is tested first, because the result that comes with it is only
                   // a default value.
                   if (failure) {
                     state->mark(index, abnormal_end(task_id, failure));
                   } else if (!result) {
                     Error error = std::move(result).error();
                     state->mark(index,
                                 TaskOutcome{TaskOutcome::Kind::Failed, std::move(error.message),
                                             std::move(error.about)});
                   } else {
                     state->mark(index, TaskOutcome{TaskOutcome::Kind::Returned, {}});
                   }
                 });
}

Result<void, Error> TaskWait::listen_sigterm() {
  boost::system::error_code ec;
  state_->sigterm.add(SIGTERM, ec);
  if (ec) return Err(Error{os_error_text(ec), {}});
  return Ok{};
}

asio::awaitable<bool> TaskWait::wait() {
  const auto arm = [this](asio::signal_set& set, std::size_t index) {
    // Weakly held: the listener lives inside the state, so a strong reference would be a cycle.
    set.async_wait([weak = std::weak_ptr<State>(state_), index](boost::system::error_code ec, int) {
      // A cancelled wait arrives with an error code and must not pass for a signal.
      if (const auto state = weak.lock(); state && !ec) state->mark(index, std::nullopt);
    });
  };
  std::size_t sigint_index = 0;
  {
    std::lock_guard lock(state_->mutex);
    // After three tasks in slots 0 to 2, SIGINT gets slot 3 and SIGTERM slot 4. One lock covers
    // both additions, so no spawn can come between them.
    sigint_index = state_->alternatives.size();
    state_->alternatives.push_back({});
    state_->alternatives.push_back({});
  }
  boost::system::error_code ignored;
  // If SIGINT cannot be listened for, it keeps its default effect; SIGTERM still ends the wait.
  state_->sigint.add(SIGINT, ignored);
  arm(state_->sigint, sigint_index);
  arm(state_->sigterm, sigint_index + 1);
  unblock_stop_signals();

  for (;;) {
    std::optional<State::Alternative> first;
    std::size_t first_index = 0;
    {
      std::lock_guard lock(state_->mutex);
      const std::size_t count = state_->alternatives.size();
      const std::size_t start = random_start(count);
      // With five slots and start 3 the order is 3, 4, 0, 1, 2. The first pass runs before any
      // waiting, so it finds a task that has already ended.
      for (std::size_t step = 0; step < count && !first; ++step) {
        const std::size_t i = (start + step) % count;
        const auto& alternative = state_->alternatives[i];
        if (alternative.ended || alternative.signalled) {
          // Copied, so that the logging below needs no lock.
          first = alternative;
          first_index = i;
        }
      }
    }
    if (first) {
      if (first_index == sigint_index) {
        log::info(log::kMain, "SIGINT received, shutting down");
        co_return true;
      }
      if (first_index == sigint_index + 1) {
        log::info(log::kMain, "SIGTERM received, shutting down");
        co_return true;
      }
      // `ended` is set here: only the signal listeners mark a slot without an outcome.
      log_task_end(first->name, *first->ended);
      co_return first->ended->kind == TaskOutcome::Kind::Returned;
    }
    // A wake-up sent since the scan stays in the channel, so it is not lost.
    co_await state_->notifier.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tarnwell
