#pragma once
// The IPC server: one Unix-socket listener, one subscription and one writer coroutine per
// connected subscriber. Subscribers only read; a slow one loses events, it never slows others.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/task.hpp"
#include "fanout/event_ring.hpp"
#include "net/descriptor_budget.hpp"

namespace tarnwell {

struct IpcListenOptions {
  // Applied to the socket file once bound: who may connect is decided by its owner and group.
  std::uint32_t socket_mode = 0660;
  // Called once the socket accepts connections.
  std::function<void()> on_listening;
  // While no more than this many descriptors are free, accepting waits (clients stay in the
  // listen queue) instead of taking the descriptors other parts need.
  std::size_t descriptor_reserve = kDescriptorReserve;
};

// Listens at `socket_path` and serves every accepted connection. A set-up failure, or an accept
// failure that cannot heal, ends the task with the operating system's error text about the path;
// failures that heal (out of descriptors, a client gone before it was accepted) are logged and
// retried. A socket left by an earlier run is replaced; any other kind of file at the path is left
// alone and ends the task. `sender` is held only to make subscriptions.
Task run_ipc_server(std::filesystem::path socket_path, EventRing::Sender sender,
                    IpcListenOptions options = {});

// Writes each event of `subscription` as one frame until a write fails, the channel closes or the
// subscriber hangs up; frames of events already waiting in the channel share one write. Must run
// on a strand (or a single-threaded context), as the channel's waits require.
boost::asio::awaitable<void> serve_subscriber(boost::asio::local::stream_protocol::socket socket,
                                              EventRing::Subscription subscription);

}  // namespace tarnwell
