#pragma once
// What a subscribe client is sent, and the writes that send it: the batch of events being built
// (whole frames, or frame headers beside the events' own payloads), the control frames waiting,
// and the progress of the write under way. Bounded by design: at most one pong waits (the
// answer to the latest ping, as RFC 6455 allows) and one ping of ours, however many pings a
// client sends, and a write that the client's socket takes nothing of is timed from its last
// progress, whatever the client sends meanwhile.
//
// Every member function runs on the endpoint's thread.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "sink/outbound_event.hpp"
#include "subscribe/message_deflate.hpp"

namespace tarnwell::subscribe {

class SessionWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` and `deflate` (none: messages go uncompressed) outlive the writer.
  SessionWriter(boost::asio::ip::tcp::socket& socket, MessageDeflate* deflate)
      : socket_(socket), deflate_(deflate) {}

  // The batch. A payload added by reference must stay where it is until send_batch() returns.
  void add_message(std::string_view payload);
  void add_message(const sink::OutboundEvent& event);
  void add_frames(std::string_view frames);  // whole frames, by reference
  void drop_batch();
  // Sends the batch: one sendmsg of its pieces while the socket takes them; what it does not
  // take at once is copied before the wait for room, since the events it points into may go
  // meanwhile. Counts `events` and the bytes as sent.
  boost::asio::awaitable<boost::system::error_code> send_batch(std::size_t events);

  // Control frames, sent before the next batch.
  void pong(std::string_view payload);  // replaces a pong not sent yet
  void ping();
  bool control_waiting() const { return pong_due_ || ping_due_; }
  boost::asio::awaitable<boost::system::error_code> send_control();
  boost::asio::awaitable<boost::system::error_code> send_bytes(std::string_view bytes);

  // Since when the write under way has waited for the socket without any of it taken; none
  // while no write waits.
  std::optional<Clock::time_point> stalled_since() const { return stalled_since_; }

 private:
  // Writes iov_ whole, noting each step of progress.
  boost::asio::awaitable<boost::system::error_code> write_all();

  boost::asio::ip::tcp::socket& socket_;
  MessageDeflate* deflate_;

  std::string out_;      // whole frames, copied or compressed
  std::string headers_;  // frame headers of the pieces sent from the events' own payloads
  struct Piece {
    std::size_t header_offset;
    std::size_t header_size;
    std::string_view payload;
  };
  std::vector<Piece> pieces_;
  std::vector<iovec> iov_;
  std::string unsent_;
  std::string deflated_;

  std::string pong_payload_;  // keeps its capacity: a ping flood costs no allocation a ping
  bool pong_due_ = false;
  bool ping_due_ = false;
  std::string control_;
  std::optional<Clock::time_point> stalled_since_;
};

}  // namespace tarnwell::subscribe
