#pragma once
// EventChannel: the broadcast ring between the frame pump (sender) and the IPC subscriptions.
//
// Sends never wait: each send stores the event in the next slot, overwriting the oldest. Every
// subscription reads at its own position; one that falls more than the capacity behind gets a
// Lagged notice with the exact number of events it lost, then continues with the oldest event
// still held. Events are stored once and shared by reference between subscriptions.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwell/result.hpp"

namespace tarnwell {

// A waiting subscription waits on a one-slot wake-up of its own; a send wakes it by posting to
// the wake-up's executor, never by calling into it. The wake-up belongs to the subscription and to
// the posts in flight, never to the channel, so whatever the runtime destroys at shutdown, and in
// whichever order, nothing reaches an object that is already gone: a sender finds only wake-ups
// that are still alive, and a post made during shutdown is destroyed, not run, with the runtime's
// queue. The wake-up stays off the reactor (a timer would take its lock and a timerfd call on
// every wait).
//
// recv() must be awaited from a coroutine on a strand (or on a single-threaded context): the
// posted wake-up and the coroutine's own use of it must not overlap. A subscription that has
// waited must not outlive the runtime it waited on.
template <class T>
class EventChannel {
 public:
  using Item = std::shared_ptr<const T>;
  // How many subscriptions there are, and how far behind the send position the slowest one is
  // (past the capacity, it has lost events).
  struct Occupancy {
    std::uint64_t subscriptions = 0;
    std::uint64_t backlog_max = 0;
  };
  struct Lagged {
    std::uint64_t n = 0;  // events this subscription lost
    // The part of `n` not yet counted by take_overtaken(): a subscription that stops reading is
    // counted when the ring passes it, not only when it next reads.
    std::uint64_t uncounted = 0;
  };
  struct Closed {};
  using Received = std::variant<Item, Lagged, Closed>;

 private:
  // A one-slot channel, touched only on its subscription's executor: a wake-up is a post to that
  // executor, so no sender ever calls into it from another thread, or while the runtime is
  // being torn down.
  using Wakeup = boost::asio::experimental::channel<void(boost::system::error_code)>;

  // One per subscription, at a stable address; guarded by Shared::mutex.
  struct Waiter {
    std::shared_ptr<Wakeup> waiting;  // set while the subscription waits for a send
    bool interrupted = false;         // the subscriber is leaving: every receive is Closed
    std::uint64_t next = 0;           // position of the subscription's next receive
    std::uint64_t counted_to = 0;     // its losses before this position are counted
    bool monitored = true;            // counted in the occupancy and in take_overtaken()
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
    std::uint64_t overtaken = 0;  // events lost by subscriptions, not yet taken by the sender

    // Counts the events the latest sends overwrote before a subscription read them.
    void count_overtaken_locked() {
      const std::uint64_t capacity = mask + 1;
      if (next_seq <= capacity) return;
      const std::uint64_t oldest = next_seq - capacity;
      for (Waiter* w : waiters) {
        if (!w->monitored) continue;
        const std::uint64_t from = std::max(w->next, w->counted_to);
        if (from < oldest) {
          overtaken += oldest - from;
          w->counted_to = oldest;
        }
      }
    }

    Occupancy occupancy_locked() const {
      Occupancy result{};
      for (const Waiter* w : waiters) {
        if (!w->monitored) continue;
        ++result.subscriptions;
        result.backlog_max = std::max(result.backlog_max, next_seq - w->next);
      }
      return result;
    }

    // Takes the wake-ups of every waiting subscription; the caller posts them after unlocking.
    std::vector<std::shared_ptr<Wakeup>> take_waiting_locked() {
      std::vector<std::shared_ptr<Wakeup>> woken;
      for (Waiter* w : waiters) {
        if (w->waiting) woken.push_back(std::move(w->waiting));
      }
      return woken;
    }
  };

  static void wake(std::vector<std::shared_ptr<Wakeup>> wakeups) {
    for (auto& wakeup : wakeups) {
      Wakeup& w = *wakeup;
      boost::asio::post(w.get_executor(), [wakeup = std::move(wakeup)] {
        // A full slot already holds a wake-up the subscription has not taken yet.
        (void)wakeup->try_send(boost::system::error_code{});
      });
    }
  }

 public:
  class Subscription;

  // Reads the occupancy without keeping the channel open: once every sender is gone it reads
  // zeros.
  class Monitor {
   public:
    Occupancy occupancy() const {
      const std::shared_ptr<Shared> shared = shared_.lock();
      if (!shared) return {};
      std::lock_guard lock(shared->mutex);
      return shared->occupancy_locked();
    }

   private:
    friend class EventChannel;
    explicit Monitor(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::weak_ptr<Shared> shared_;
  };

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
      const bool stored = send_without_waking(std::move(item));
      if (stored) wake_waiting();
      return stored;
    }
    // The same, leaving the waiting subscriptions asleep: a sender that stores a burst of events
    // wakes them once, with wake_waiting(), before it waits for anything itself. A wake-up per
    // event would cross threads once per event.
    bool send_without_waking(Item item) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->subscriptions == 0) return false;
      shared_->slots[shared_->next_seq & shared_->mask] = std::move(item);
      ++shared_->next_seq;
      shared_->count_overtaken_locked();
      return true;
    }
    // Every item of `items` in order, as many send_without_waking calls would, under one lock;
    // leaves `items` empty. False when nobody is subscribed (the items are discarded).
    bool send_all_without_waking(std::vector<Item>& items) {
      bool stored = false;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->subscriptions != 0) {
          stored = true;
          for (Item& item : items) {
            shared_->slots[shared_->next_seq & shared_->mask] = std::move(item);
            ++shared_->next_seq;
          }
          shared_->count_overtaken_locked();
        }
      }
      items.clear();
      return stored;
    }
    void wake_waiting() {
      std::vector<std::shared_ptr<Wakeup>> woken;
      {
        std::lock_guard lock(shared_->mutex);
        woken = shared_->take_waiting_locked();
      }
      wake(std::move(woken));
    }
    bool send(T value) { return send(std::make_shared<const T>(std::move(value))); }

    // Events that subscriptions lost to the ring since the previous call, counted when they were
    // overwritten unread.
    std::uint64_t take_overtaken() {
      std::lock_guard lock(shared_->mutex);
      return std::exchange(shared_->overtaken, 0);
    }

    // Starts at the next event sent after this call; nothing older is replayed. An unmonitored
    // subscription (a dispatcher that hands events on and counts its own losses) is left out of
    // the occupancy and of take_overtaken().
    Subscription subscribe(bool monitored = true) const { return Subscription(shared_, monitored); }

    Monitor monitor() const { return Monitor(shared_); }

   private:
    friend class EventChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { acquire(); }
    void acquire() {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void release() {
      if (!shared_) return;
      std::vector<std::shared_ptr<Wakeup>> woken;
      {
        std::lock_guard lock(shared_->mutex);
        if (--shared_->senders == 0) {
          shared_->closed = true;
          woken = shared_->take_waiting_locked();
        }
      }
      wake(std::move(woken));
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->subscriptions;
      std::erase(shared_->waiters, waiter_.get());
    }

    // Non-blocking: the next result if one is ready.
    std::optional<Received> try_recv() {
      std::lock_guard lock(shared_->mutex);
      return take_locked();
    }

    // Ends the wait in progress, or the next one, with Closed: the subscriber is leaving. Any
    // thread may call it.
    void interrupt() {
      std::vector<std::shared_ptr<Wakeup>> woken;
      {
        std::lock_guard lock(shared_->mutex);
        waiter_->interrupted = true;
        if (waiter_->waiting) woken.push_back(std::move(waiter_->waiting));
      }
      wake(std::move(woken));
    }

    // Waits for the next result.
    boost::asio::awaitable<Received> recv() {
      {
        std::lock_guard lock(shared_->mutex);
        if (auto result = take_locked()) co_return std::move(*result);
      }
      if (!wakeup_) {
        wakeup_ = std::make_shared<Wakeup>(co_await boost::asio::this_coro::executor, 1);
      }
      // However this frame ends (a result, the runtime destroying it), no send may find it
      // waiting afterwards.
      struct StopWaiting {
        Subscription& subscription;
        ~StopWaiting() {
          std::lock_guard lock(subscription.shared_->mutex);
          subscription.waiter_->waiting.reset();
        }
      } stop_waiting{*this};
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (auto result = take_locked()) co_return std::move(*result);
          waiter_->waiting = wakeup_;
        }
        // A send, the channel's close or interrupt() posts the wake-up; a stale one left in the
        // slot only makes this loop look once more.
        co_await wakeup_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
    }

   private:
    friend class Sender;
    Subscription(std::shared_ptr<Shared> shared, bool monitored)
        : shared_(std::move(shared)), waiter_(std::make_unique<Waiter>()) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->subscriptions;
      waiter_->monitored = monitored;
      waiter_->next = shared_->next_seq;
      shared_->waiters.push_back(waiter_.get());
    }

    std::optional<Received> take_locked() {
      if (waiter_->interrupted) return Received{Closed{}};
      std::uint64_t& next = waiter_->next;
      const std::uint64_t head = shared_->next_seq;
      if (next < head) {
        const std::uint64_t capacity = shared_->mask + 1;
        if (head - next > capacity) {
          const std::uint64_t oldest = head - capacity;
          const std::uint64_t lost = oldest - next;
          const std::uint64_t counted =
              waiter_->counted_to > next ? std::min(waiter_->counted_to, oldest) - next : 0;
          next = oldest;
          waiter_->counted_to = std::max(waiter_->counted_to, oldest);
          return Received{Lagged{lost, lost - counted}};
        }
        return Received{shared_->slots[next++ & shared_->mask]};
      }
      if (shared_->closed) return Received{Closed{}};
      return std::nullopt;
    }

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Waiter> waiter_;
    std::shared_ptr<Wakeup> wakeup_;  // made by the first wait, on the waiting coroutine's executor
  };

  // The largest capacity: 2^24 slots of a shared pointer each, 256 MiB. A ring larger than that
  // holds more than an hour of the live network, which no subscriber needs.
  static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 24;

  // Why `capacity` cannot make a channel, without allocating anything; empty when it can.
  static std::string capacity_problem(std::uint64_t capacity) {
    if (capacity == 0) return "broadcast_buffer must be at least 1";
    if (capacity > kMaxCapacity) {
      return "broadcast_buffer must be at most " + std::to_string(kMaxCapacity);
    }
    return {};
  }

  // Capacity is rounded up to a power of two; 0 and values above kMaxCapacity are refused.
  static Result<Sender, std::string> create(std::uint64_t capacity) {
    if (std::string problem = capacity_problem(capacity); !problem.empty()) {
      return Err(std::move(problem));
    }
    std::uint64_t slots = 1;
    while (slots < capacity)
      slots <<= 1;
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
