/*
 * Opens the benchmark's client connections to the Unix socket and keeps score of what each one
 * receives. Reader threads pass bytes from recv through a FrameReader to take(), which compares
 * each publish index with the one before. The counters are atomics because the trial polls them
 * while reading goes on; the failure text is a plain string and may be read only after its thread
 * has been joined.
 */
#include "subscriber_reader.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

namespace tarnwell::bench {
namespace {

// The listener may not be up yet: retry for a while.
int connect_to(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zero from the initialiser above
  // stays as terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Waits 1 ms between tries, so it gives up after about five seconds at the earliest. Each try
  // uses a new socket.
  for (int tries = 0; tries < 5000; ++tries) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

}  // namespace

Subscriber::~Subscriber() {
  if (fd_ >= 0) ::close(fd_);
}

void Subscriber::take(const char* payload, std::size_t size) {
  const std::string_view text(payload, size);
  // Finds the number by text search without parsing the JSON; from_chars stops at the first
  // character that is no digit, so `"time_us":42,` gives 42.
  constexpr std::string_view key = "\"time_us\":";
  const std::size_t at = text.find(key);
  std::int64_t index = 0;
  if (at == std::string_view::npos ||
      std::from_chars(text.data() + at + key.size(), text.data() + text.size(), index).ec !=
          std::errc{}) {
    failure_ = "a payload without time_us";
    return;
  }
  if (index < 0) {
    saw_probe_.store(true, std::memory_order_release);
    return;
  }
  // Relaxed is enough, as only the reading thread writes this value. After index 4, reading 8
  // where 5 was expected adds one gap and 3 lost events.
  const std::int64_t expected = last_index_.load(std::memory_order_relaxed) + 1;
  if (index != expected) {
    gaps_.fetch_add(1, std::memory_order_relaxed);
    lost_.fetch_add(static_cast<std::uint64_t>(index - expected), std::memory_order_relaxed);
  }
  frames_.fetch_add(1, std::memory_order_relaxed);
  // Stored last and with release order: whoever sees this index through last_index() also sees the
  // counters as updated for it.
  last_index_.store(index, std::memory_order_release);
}

bool Subscriber::read_available(bool nonblocking) {
  for (;;) {
    const std::span<char> space = frames_in_.write_space();
    // The flag makes this one call non-blocking and leaves the descriptor's own mode alone.
    const ssize_t got = ::recv(fd_, space.data(), space.size(), nonblocking ? MSG_DONTWAIT : 0);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      // Nothing left to read for now counts as success; any other error ends the stream.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    frames_in_.commit(static_cast<std::size_t>(got));
    std::string_view payload;
    ipc::FrameReader::Status status;
    // One recv may bring several frames, so all the whole ones are taken before more is read.
    while ((status = frames_in_.next(payload)) == ipc::FrameReader::Status::Frame)
      take(payload.data(), payload.size());
    if (status == ipc::FrameReader::Status::TooLong) {
      failure_ = "frame length " + std::to_string(frames_in_.declared_length());
      return false;
    }
    if (!nonblocking) return true;
  }
}

// Connects every subscriber before starting any thread. If one cannot connect, no thread is
// started and failure() says so.
SubscriberPool::SubscriberPool(const std::filesystem::path& socket_path, int count, int threads) {
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(socket_path);
    if (fd < 0) {
      failure_ = "a subscriber could not connect";
      return;
    }
    subscribers_.push_back(std::make_unique<Subscriber>(fd));
  }
  if (threads == 0) {
    for (auto& s : subscribers_) {
      // Captures the plain pointer by value, since the loop variable changes. The Subscriber is on
      // the heap and outlives the thread, which stop() joins.
      threads_.emplace_back([s = s.get()] {
        pthread_setname_np(pthread_self(), "reader");
        while (s->read_available(false)) {
        }
      });
    }
    return;
  }
  for (int t = 0; t < threads; ++t) {
    std::vector<Subscriber*> mine;
    // Deals subscribers out in turn: with 10 of them and 4 threads, thread 1 gets 1, 5 and 9.
    for (std::size_t i = static_cast<std::size_t>(t); i < subscribers_.size();
         i += static_cast<std::size_t>(threads))
      mine.push_back(subscribers_[i].get());
    threads_.emplace_back([this, mine] { run_epoll(mine); });
  }
}

void SubscriberPool::run_epoll(std::vector<Subscriber*> mine) {
  pthread_setname_np(pthread_self(), "reader");
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (Subscriber* s : mine) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = s;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, s->fd(), &event);
  }
  std::size_t open = mine.size();
  epoll_event ready[64];
  while (open > 0) {
    const int n = ::epoll_wait(epoll, ready, 64, -1);
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Subscriber*>(ready[i].data.ptr);
      // An ended connection stays readable for epoll, so it must be removed, or every wait would
      // return at once for it and `open` would be lowered again.
      if (!s->read_available(true)) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, s->fd(), nullptr);
        --open;
      }
    }
  }
  ::close(epoll);
}

void SubscriberPool::stop() {
  // The trial calls this and the destructor calls it again; the second call must not join the
  // threads twice.
  if (stopped_) return;
  stopped_ = true;
  // Ends the streams first, because readers wait in recv or epoll_wait without a timeout and the
  // joins could otherwise hang. The descriptors are closed later, by ~Subscriber.
  for (auto& s : subscribers_)
    ::shutdown(s->fd(), SHUT_RDWR);
  for (auto& t : threads_)
    t.join();
  for (auto& s : subscribers_) {
    // Keeps the first failure found, and a connection failure from the constructor goes before any
    // reader's.
    if (failure_.empty() && !s->failure().empty()) failure_ = s->failure();
  }
}

}  // namespace tarnwell::bench
