#pragma once
// The skeleton of a sink that does its work on threads of its own (the journal, NATS): one lock
// with two conditions (`work` for the sink's threads, `changed` for callers waiting on its
// progress), the stop, the intake closed at a clean stop, and the news of room for a frame pump
// that a refusal left waiting at the intake gate; and the threads, named, stopped and joined in
// one place. A sink's state derives from BackgroundState and adds what it alone needs.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sink/intake_gate.hpp"

namespace tarnwell::sink {

struct BackgroundState {
  explicit BackgroundState(std::shared_ptr<IntakeGate> intake_gate)
      : gate(std::move(intake_gate)) {}

  const std::shared_ptr<IntakeGate> gate;
  mutable std::mutex mu;
  mutable std::condition_variable work;     // for the sink's threads
  mutable std::condition_variable changed;  // progress, for callers that wait on it

  // Under mu.
  bool stopping = false;
  bool intake_closed = false;  // the clean stop began: no frame is taken any more

  // Under mu, when a frame is refused for want of room: the pump waits at the gate for news.
  void refused_for_room_locked() { waiting_for_room_ = true; }
  // Under mu, once there is room: whether the waiting pump is to be told (once per refusal).
  // Open the gate after letting go of the lock.
  bool take_room_news_locked() { return std::exchange(waiting_for_room_, false); }
  bool pump_waits_for_room_locked() const { return waiting_for_room_; }

  // Waits `delay` on `work`, or until the stop: false once stopping.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    return !work.wait_for(lock, delay, [&] { return stopping; });
  }

 private:
  bool waiting_for_room_ = false;
};

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  // The owner stops the threads (stop()) before its state goes.
  ~BackgroundThreads() { join(); }

  // Runs `body(state)` on a new thread named `name` (at most 15 characters, as `top` shows it).
  template <class State, class Body>
  void start(const std::shared_ptr<State>& state, const char* name, Body body) {
    threads_.emplace_back([state, name, body] {
      name_this_thread(name);
      body(state);
    });
  }

  // Tells the threads to stop, wakes them and waits for them; the second call does nothing.
  void stop(BackgroundState& state) {
    if (threads_.empty()) return;
    {
      std::lock_guard lock(state.mu);
      state.stopping = true;
    }
    state.work.notify_all();
    state.changed.notify_all();
    join();
  }

 private:
  static void name_this_thread(const char* name);
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  std::vector<std::thread> threads_;
};

}  // namespace tarnwell::sink
