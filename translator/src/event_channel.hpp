#pragma once
// EventChannel: the broadcast ring between the frame pump (sender) and the IPC subscriptions.
//
// Sends never wait: each send stores the event in the next slot, overwriting the oldest. Every
// subscription reads at its own position; one that falls more than the capacity behind gets a
// Lagged notice with the exact number of events it lost, then continues with the oldest event
// still held. Events are stored once and shared by reference between subscriptions.

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwell/result.hpp"

namespace tarnwell {

template <class T>
class EventChannel {
 public:
  using Item = std::shared_ptr<const T>;
  struct Lagged {
    std::uint64_t n = 0;
  };
  struct Closed {};
  using Received = std::variant<Item, Lagged, Closed>;

 private:
  // Wakes one waiting subscription; a one-slot channel so a wake-up is never lost or doubled.
  using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Waiter {
    Notifier* notifier = nullptr;
    bool waiting = false;
  };

  struct Shared {
    std::mutex mutex;
    std::vector<Item> slots;
    std::uint64_t mask = 0;
    std::uint64_t next_seq = 0;  // position of the next send
    std::size_t senders = 0;
    std::size_t subscriptions = 0;
    bool closed = false;
    std::vector<Waiter*> waiters;

    void wake_waiting_locked() {
      for (Waiter* w : waiters) {
        if (w->waiting && w->notifier != nullptr) {
          w->waiting = false;
          w->notifier->try_send(boost::system::error_code{});
        }
      }
    }
  };

 public:
  class Subscription;

  class Sender {
   public:
    Sender(const Sender& other) : shared_(other.shared_) { acquire(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        release();
        shared_ = other.shared_;
        acquire();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Returns false when nobody is subscribed; the event is then discarded.
    bool send(Item item) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->subscriptions == 0) return false;
      shared_->slots[shared_->next_seq & shared_->mask] = std::move(item);
      ++shared_->next_seq;
      shared_->wake_waiting_locked();
      return true;
    }
    bool send(T value) { return send(std::make_shared<const T>(std::move(value))); }

    // Starts at the next event sent after this call; nothing older is replayed.
    Subscription subscribe() const { return Subscription(shared_); }

   private:
    friend class EventChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { acquire(); }
    void acquire() {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void release() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        if (--shared_->senders == 0) {
          shared_->closed = true;
          shared_->wake_waiting_locked();
        }
      }
      // Last: this may free the mutex the guard above held.
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept
        : shared_(std::move(other.shared_)),
          next_(other.next_),
          notifier_(std::move(other.notifier_)) {
      if (shared_) {
        std::lock_guard lock(shared_->mutex);
        // The waiter record moves with the subscription; re-point the shared list at it.
        for (Waiter*& w : shared_->waiters) {
          if (w == &other.waiter_) w = &waiter_;
        }
        waiter_ = other.waiter_;
        other.waiter_ = {};
      }
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->subscriptions;
      std::erase(shared_->waiters, &waiter_);
    }

    // Non-blocking: the next result if one is ready.
    std::optional<Received> try_recv() {
      std::lock_guard lock(shared_->mutex);
      return take_locked();
    }

    boost::asio::awaitable<Received> recv() {
      if (!notifier_) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto notifier = std::make_unique<Notifier>(executor, 1);
        std::lock_guard lock(shared_->mutex);
        notifier_ = std::move(notifier);
        waiter_.notifier = notifier_.get();
      }
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (auto result = take_locked()) co_return std::move(*result);
          waiter_.waiting = true;
        }
        boost::system::error_code ignored;
        co_await notifier_->async_receive(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
    }

   private:
    friend class Sender;
    explicit Subscription(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->subscriptions;
      next_ = shared_->next_seq;
      shared_->waiters.push_back(&waiter_);
    }

    std::optional<Received> take_locked() {
      const std::uint64_t head = shared_->next_seq;
      if (next_ < head) {
        const std::uint64_t capacity = shared_->mask + 1;
        if (head - next_ > capacity) {
          const std::uint64_t oldest = head - capacity;
          const std::uint64_t lost = oldest - next_;
          next_ = oldest;
          return Received{Lagged{lost}};
        }
        return Received{shared_->slots[next_++ & shared_->mask]};
      }
      if (shared_->closed) return Received{Closed{}};
      return std::nullopt;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    std::unique_ptr<Notifier> notifier_;
    Waiter waiter_;
  };

  // Capacity is rounded up to a power of two; 0 and values of 2^63 or more are refused.
  static Result<Sender, std::string> create(std::uint64_t capacity) {
    if (capacity == 0) return Err(std::string("broadcast_buffer must be at least 1"));
    if (capacity > (std::uint64_t{1} << 63)) {
      return Err(std::string("broadcast_buffer must be below 2^63"));
    }
    std::uint64_t slots = 1;
    while (slots < capacity)
      slots <<= 1;
    if (slots == (std::uint64_t{1} << 63)) {
      return Err(std::string("broadcast_buffer must be below 2^63"));
    }
    auto shared = std::make_shared<Shared>();
    try {
      shared->slots.resize(slots);
    } catch (const std::bad_alloc&) {
      return Err("cannot allocate an event channel of " + std::to_string(slots) + " slots");
    } catch (const std::length_error&) {
      return Err("cannot allocate an event channel of " + std::to_string(slots) + " slots");
    }
    shared->mask = slots - 1;
    return Sender(std::move(shared));
  }

  static std::uint64_t rounded_capacity(const Sender& sender) { return sender.shared_->mask + 1; }
};

}  // namespace tarnwell
