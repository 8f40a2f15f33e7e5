#pragma once
// The WebSocket subscribe endpoint: `GET /subscribe` with filters and a cursor, served on a thread
// of its own so that no client, however many or slow, takes time from the frame pump or the
// socket subscribers. One hub drains the event channel for every live client; clients reading the
// past read the journal.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/task.hpp"
#include "fanout/event_ring.hpp"
#include "journal/journal_store.hpp"
#include "sink/newest_stamp.hpp"
#include "subscribe/subscribe_settings.hpp"

namespace tarnwell::subscribe {

class SubscribeEndpoint {
 public:
  // Starts the endpoint's thread and its subscription to the channel (from now on, the events
  // sent are kept for clients that join from a past moment). `journal`, when given, must outlive
  // the endpoint. `newest_stamp`: the newest time_us stamped, against which cursors are judged.
  SubscribeEndpoint(SubscribeSettings settings, const EventRing::Sender& sender,
                    const journal::JournalStore* journal,
                    std::shared_ptr<const sink::NewestStamp> newest_stamp);
  // Stops the thread if stop() did not.
  ~SubscribeEndpoint();
  SubscribeEndpoint(const SubscribeEndpoint&) = delete;
  SubscribeEndpoint& operator=(const SubscribeEndpoint&) = delete;

  // The endpoint's task, for executor(): binds, then serves until the listener fails. A bind
  // failure ends it with the error, about the address.
  Task run(std::function<void()> on_listening);
  boost::asio::any_io_executor executor() const;

  // Closes every client with 1001 and waits for them until `deadline`; then stops the thread.
  void stop(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell::subscribe
