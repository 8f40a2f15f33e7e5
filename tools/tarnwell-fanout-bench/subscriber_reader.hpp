#pragma once
// IPC subscribers for the benchmark. Each one reads frames as fast as the socket gives them and
// checks that `time_us` (the publish index) rises by one each time; negative indexes are probes.
// Subscribers run one blocking thread each (like separate client processes), or share a few
// epoll threads (like one client program holding many connections).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwell/ipc/frame_reader.hpp"

namespace tarnwell::bench {

class Subscriber {
 public:
  explicit Subscriber(int fd) : fd_(fd) {}
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  int fd() const { return fd_; }
  bool saw_probe() const { return saw_probe_.load(std::memory_order_acquire); }
  // The latest publish index read, -1 before the first.
  std::int64_t last_index() const { return last_index_.load(std::memory_order_acquire); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  std::uint64_t gaps() const { return gaps_.load(std::memory_order_acquire); }
  std::uint64_t lost() const { return lost_.load(std::memory_order_acquire); }
  const std::string& failure() const { return failure_; }  // once its thread has ended

  // Reads what the socket holds (until it would block when `nonblocking`, else one recv).
  // False once the stream has ended or broken.
  bool read_available(bool nonblocking);

 private:
  void take(const char* payload, std::size_t size);

  int fd_;
  ipc::FrameReader frames_in_{std::size_t{1} << 18};
  std::atomic<bool> saw_probe_{false};
  std::atomic<std::int64_t> last_index_{-1};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::string failure_;
};

class SubscriberPool {
 public:
  // `threads` 0: one blocking thread per subscriber; otherwise that many epoll threads.
  SubscriberPool(const std::filesystem::path& socket_path, int count, int threads);
  ~SubscriberPool() { stop(); }

  const std::string& failure() const { return failure_; }
  const std::vector<std::unique_ptr<Subscriber>>& subscribers() const { return subscribers_; }
  // Shuts every connection down and joins the threads.
  void stop();

 private:
  void run_epoll(std::vector<Subscriber*> mine);

  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  std::vector<std::thread> threads_;
  std::string failure_;
  bool stopped_ = false;
};

}  // namespace tarnwell::bench
