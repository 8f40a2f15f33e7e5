#pragma once
// One WebSocket client of the subscribe endpoint, from its upgrade to its close: a source and a
// writer. The source (session_source.cpp) reads the past from the journal (or from the hub's
// history without one), joins the live stream at exactly the next event and falls back to the
// journal when the client cannot keep up, a bounded step at a time; the writer
// (session_writer.hpp) sends, with bounded control frames and a write deadline. This file: the
// session's life, the client's messages (pings, filters' updates, its close) and the ping loop.
//
// Every member function runs on the endpoint's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "journal/journal_store.hpp"
#include "sink/newest_stamp.hpp"
#include "subscribe/client_filters.hpp"
#include "subscribe/hub_clock.hpp"
#include "subscribe/journal_blocks.hpp"
#include "subscribe/journal_reader.hpp"
#include "subscribe/live_hub.hpp"
#include "subscribe/message_deflate.hpp"
#include "subscribe/session_writer.hpp"
#include "subscribe/subscribe_settings.hpp"
#include "subscribe/upgrade_request.hpp"
#include "tarnwell/subscribe/client_frames.hpp"

namespace tarnwell::subscribe {

// What the endpoint's sessions share.
struct SessionContext {
  LiveHub& hub;
  HubClock clock;
  const journal::JournalStore* journal;           // none without a journal
  std::unique_ptr<JournalReader> journal_reader;  // with one
  SubscribeSettings settings;
  const sink::NewestStamp& newest_stamp;  // a cursor past it is in the future
  std::int64_t replaying = 0;             // sessions reading the past now
};

class ClientSession final : public HubMember, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(SessionContext& context, boost::asio::ip::tcp::socket socket, Upgrade upgrade,
                std::string_view early_bytes);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Serves the client until it leaves or is closed.
  boost::asio::awaitable<void> run();
  // The endpoint stops: the client is closed with 1001.
  void going_away();

  void wake() override;
  void too_slow(std::uint64_t next_index) override;
  void events_lost() override;

 private:
  enum class Mode : std::uint8_t { Journal, History, Live, Ended };

  boost::asio::awaitable<void> start();
  void set_mode(Mode mode);
  bool replaying() const { return !paused_ && (mode_ == Mode::Journal || mode_ == Mode::History); }
  void join_live();
  // Behind what the live stream or the history still holds: back to the journal, or closed.
  void fall_behind(std::uint16_t code_without_journal, std::string_view reason_without_journal,
                   std::string_view metric_without_journal);

  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> journal_step();
  boost::asio::awaitable<void> history_step();
  boost::asio::awaitable<void> live_step();
  boost::asio::awaitable<void> wait();
  boost::asio::awaitable<void> yield();
  // Sends the writer's batch; false (the session aborted) if the write failed.
  boost::asio::awaitable<bool> send_batch(std::size_t events);
  boost::asio::awaitable<bool> send_bytes(std::string_view bytes);
  boost::asio::awaitable<void> finish();

  boost::asio::awaitable<void> read_loop();
  void handle(const ClientMessage& message);
  void handle_text(std::string_view text);
  boost::asio::awaitable<void> ping_loop();
  // Closes the connection once kLinger has passed after the close frame, unless cancelled.
  boost::asio::awaitable<void> linger();

  // Sends a close frame after what is being written, then ends.
  void close(std::uint16_t code, std::string_view reason, std::string_view metric);
  // Ends at once, without a close frame.
  void abort(std::string_view metric);

  SessionContext& context_;
  boost::asio::ip::tcp::socket socket_;
  ClientFilters filters_;
  std::optional<std::int64_t> cursor_;
  bool paused_;  // requireHello: nothing is sent before the first options_update
  ClientFrameReader frames_;
  std::unique_ptr<MessageDeflate> deflate_;
  std::string early_bytes_;

  Mode mode_ = Mode::Live;
  bool counted_replaying_ = false;
  std::int64_t start_time_us_ = INT64_MIN;  // events before it are not sent
  std::uint64_t next_journal_seq_ = 1;      // the first journaled event not yet sent or passed
  std::uint64_t live_after_seq_ = 0;        // journaled events up to it were sent from the journal
  std::uint64_t next_index_ = 0;            // history mode: the next held event to look at

  // Just joined the live stream: its first entries may be events already sent from the journal,
  // or from before the cursor, which are passed over.
  bool settling_ = false;

  SessionWriter writer_;
  // The journal's blocks the batch's pieces point into, held until it is sent.
  std::vector<std::shared_ptr<const JournalBlock>> batch_blocks_;

  struct Closing {
    std::uint16_t code;
    std::string reason;
  };
  std::optional<Closing> closing_;
  std::chrono::steady_clock::time_point closing_since_;
  std::string_view end_reason_;
  bool ended_ = false;  // no more writes: aborted, or a write failed
  bool reader_done_ = false;
  bool finishing_ = false;  // the close frame, if any, is being written: the ping loop is done

  using Wakeup = boost::asio::experimental::channel<void(boost::system::error_code)>;
  Wakeup wakeup_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer linger_timer_;
  std::chrono::steady_clock::time_point last_heard_;
};

}  // namespace tarnwell::subscribe
