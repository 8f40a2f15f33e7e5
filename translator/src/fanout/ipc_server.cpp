#include "fanout/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gathered_write.hpp"
#include "common/os_error.hpp"
#include "common/utf8_lossy.hpp"
#include "fanout/channel_metrics.hpp"
#include "net/descriptor_budget.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "net/accept_retry.hpp"
#include "telemetry/log_rate_limit.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error os_error(const boost::system::error_code& ec) {
  return Error{os_error_text(ec), {}};
}
Error os_error(int errnum) {
  return os_error({errnum, boost::system::system_category()});
}

// Only a socket is ever removed: a mistyped path must not cost the user a file.
Result<void, Error> remove_stale_socket(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty()) return Err(os_error(ENOENT));
  if (native.find('\0') != std::string::npos) {
    return Err(Error{"the socket path contains a NUL byte", {}});
  }
  struct stat status {};
  if (::lstat(native.c_str(), &status) != 0) {
    if (errno == ENOENT) return Ok{};
    return Err(os_error(errno));
  }
  if (!S_ISSOCK(status.st_mode)) {
    return Err(Error{"the path exists and is not a socket; refusing to replace it", {}});
  }
  if (::unlink(native.c_str()) != 0 && errno != ENOENT) return Err(os_error(errno));
  return Ok{};
}

Result<void, Error> bind_and_listen(local_stream::acceptor& acceptor,
                                    const std::filesystem::path& path, std::uint32_t mode) {
  // Asio would throw for a path that does not fit sun_path; the OS's own word for it is clearer.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return Err(os_error(ENAMETOOLONG));
  boost::system::error_code ec;
  acceptor.open(local_stream(), ec);
  if (!ec) acceptor.bind(local_stream::endpoint(path.native()), ec);
  if (ec) return Err(os_error(ec));
  // Before listen: no client can connect while the umask's bits are still in force.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Err(os_error(errno));
  acceptor.listen(SOMAXCONN, ec);
  if (ec) return Err(os_error(ec));
  return Ok{};
}

void note_lag(const EventRing::Lagged& lagged) {
  // Most of the loss is usually counted already, when the ring passed the subscriber.
  if (lagged.uncounted != 0) metrics::events_dropped().with("ipc_lag").inc(lagged.uncounted);
  log::warn_limited(log::kIpcServer, "IPC subscriber lagged", {log::u64("lag", lagged.n)});
}

// One connected subscriber, shared by its writer and its hang-up watch; whichever ends last
// closes the socket and drops the subscription.
struct Subscriber {
  Subscriber(local_stream::socket s, EventRing::Subscription sub)
      : socket(std::move(s)), subscription(std::move(sub)) {}
  local_stream::socket socket;
  EventRing::Subscription subscription;
};

// Subscribers only read. Whatever one sends is discarded; its end of file, or any error on its
// socket, ends the subscriber at once, so that a departed client never holds a descriptor until
// the next event.
asio::awaitable<void> watch_for_hang_up(std::shared_ptr<Subscriber> subscriber) {
  std::array<char, 512> discard;
  for (;;) {
    auto [ec, n] = co_await subscriber->socket.async_read_some(asio::buffer(discard), use_tuple);
    if (!ec) continue;
    // Aborted: the writer ended first, closed the socket and has said why.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec != asio::error::eof) {
      log::debug_limited(log::kIpcServer, "IPC subscriber gone",
                         {log::display("err", os_error_text(ec))});
    }
    // Stops the writer, whether it waits for an event or for the socket.
    subscriber->subscription.interrupt();
    boost::system::error_code ignored;
    subscriber->socket.close(ignored);
    co_return;
  }
}

// Frames gathered into one sendmsg, and the bytes past which a write stops gathering (a single
// frame may exceed them). Each write costs a system call and, when the subscriber sleeps, a
// wake-up of its reader: a subscriber behind the stream catches up in a few large writes.
constexpr std::size_t kMaxFramesPerWrite = IOV_MAX;
constexpr std::size_t kMaxBytesPerWrite = std::size_t{1} << 20;

// Writes each event of the subscription until a write fails or the channel closes. Frames of
// events already waiting in the channel leave in one gathered write of the shared bytes.
asio::awaitable<void> write_events(Subscriber& subscriber) {
  std::vector<EventRing::Item> batch;  // holds the frames until they are written
  std::vector<iovec> frames;
  for (;;) {
    batch.clear();
    frames.clear();
    bool closed = false;
    {
      EventRing::Received received = co_await subscriber.subscription.recv();
      std::size_t bytes = 0;
      for (std::size_t taken = 1;; ++taken) {
        if (auto* lagged = std::get_if<EventRing::Lagged>(&received)) {
          note_lag(*lagged);
        } else if (std::holds_alternative<EventRing::Closed>(received)) {
          closed = true;
          break;
        } else {
          auto& item = std::get<EventRing::Item>(received);
          bytes += item->frame().size();
          frames.push_back({const_cast<char*>(item->frame().data()), item->frame().size()});
          batch.push_back(std::move(item));
        }
        if (taken == kMaxFramesPerWrite || bytes >= kMaxBytesPerWrite) break;
        auto next = subscriber.subscription.try_recv();
        if (!next) break;
        received = std::move(*next);
      }
    }
    if (!frames.empty()) {
      const boost::system::error_code ec = co_await write_gathered(subscriber.socket, frames);
      if (ec) {
        // Aborted: the hang-up watch closed the socket and has said why.
        if (ec != asio::error::operation_aborted) {
          log::debug_limited(log::kIpcServer, "IPC subscriber gone",
                             {log::display("err", os_error_text(ec))});
        }
        co_return;
      }
    }
    if (closed) co_return;
  }
}

void on_subscriber_end(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::debug_limited(log::kIpcServer, "IPC subscriber gone", {log::display("err", e.what())});
  }
}

// While the descriptors left are the reserve, accepting waits and clients stay in the listen
// queue; this often it looks again.
constexpr std::chrono::milliseconds kRoomPoll{100};

// Waits until one more subscriber leaves the reserve free, saying so when it had to wait.
asio::awaitable<void> wait_for_descriptor_room(DescriptorBudget& budget,
                                               const std::atomic<std::size_t>& subscribers,
                                               const std::string& shown_path) {
  if (budget.room_for_one_more(subscribers.load())) co_return;
  log::warn_limited(log::kIpcServer,
                    "IPC accepts paused: the last descriptors are kept for the relay and the HTTP "
                    "endpoint",
                    {log::u64("open", budget.last_count()), log::u64("limit", budget.limit()),
                     log::u64("reserve", budget.reserve()), log::display("path", shown_path)});
  asio::steady_timer pause(co_await asio::this_coro::executor);
  do {
    pause.expires_after(kRoomPoll);
    co_await pause.async_wait(use_tuple);
  } while (!budget.room_for_one_more(subscribers.load()));
  log::info_limited(log::kIpcServer, "IPC accepts resumed", {log::display("path", shown_path)});
}

}  // namespace

Task run_ipc_server(std::filesystem::path socket_path, EventRing::Sender sender,
                    IpcListenOptions options) {
  const std::string shown_path = utf8_lossy(socket_path.native());
  // Every failure here is about the socket's path, which the operating system's text omits.
  const auto failed = [&](Error error) {
    error.about.push_back({"path", shown_path});
    return Err(std::move(error));
  };
  if (auto removed = remove_stale_socket(socket_path); !removed) {
    co_return failed(removed.error());
  }

  auto executor = co_await asio::this_coro::executor;
  local_stream::acceptor acceptor(executor);
  if (auto listening = bind_and_listen(acceptor, socket_path, options.socket_mode); !listening) {
    co_return failed(listening.error());
  }
  log::info(log::kIpcServer, "IPC socket listening", {log::display("path", shown_path)});
  report_channel_occupancy(sender);
  if (options.on_listening) options.on_listening();

  DescriptorBudget budget(options.descriptor_reserve);
  // Subscribers being served; each one's coroutine counts itself out when it ends.
  const auto subscribers = std::make_shared<std::atomic<std::size_t>>(0);
  const ErrorSubject listener{"path", shown_path};
  for (;;) {
    co_await wait_for_descriptor_room(budget, *subscribers, shown_path);
    // Each subscriber on a strand of its own: its writer, its hang-up watch and the channel's
    // wake-ups never run at the same time.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
    if (ec) {
      if (co_await recover_from_accept_failure(ec, log::kIpcServer, listener)) continue;
      co_return failed(os_error(ec));
    }
    // Subscribed before anything else happens, so the stream starts with the next event sent.
    auto subscription = sender.subscribe();
    auto subscriber_executor = socket.get_executor();
    subscribers->fetch_add(1);
    asio::co_spawn(subscriber_executor,
                   serve_subscriber(std::move(socket), std::move(subscription)),
                   [subscribers](std::exception_ptr failure) {
                     subscribers->fetch_sub(1);
                     on_subscriber_end(failure);
                   });
  }
}

asio::awaitable<void> serve_subscriber(local_stream::socket socket,
                                       EventRing::Subscription subscription) {
  log::info_limited(log::kIpcServer, "IPC subscriber connected");
  auto subscriber = std::make_shared<Subscriber>(std::move(socket), std::move(subscription));
  // On this coroutine's strand, beside the writer. The executor comes first, in a statement of
  // its own: g++ 12 can destroy a call's temporaries twice when a co_await sits among them.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_for_hang_up(subscriber), asio::detached);
  co_await write_events(*subscriber);
  // Ends the hang-up watch if it still reads.
  boost::system::error_code ignored;
  subscriber->socket.close(ignored);
}

}  // namespace tarnwell
