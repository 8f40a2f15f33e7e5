#pragma once
// One upstream connection from the handshake to its end: every binary message is decoded,
// counted, filtered by collection, encoded once and offered to the sinks in relay order; the
// cursor keeper hears of every frame the sinks took.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "fanout/collection_filter.hpp"
#include "sink/journal_numbering.hpp"
#include "tarnwell/result.hpp"
#include "upstream/cursor_keeper.hpp"
#include "upstream/frame_clock.hpp"
#include "upstream/intake.hpp"

namespace tarnwell::upstream {

using fanout::make_wanted_set;
using fanout::WantedSet;

// How one connection ended.
struct ConnectionEnd {
  // Ok when the relay ended the stream in an orderly way (close frame, #error frame, end of
  // stream), a pong could not be sent, or the service is stopping; an error when connecting or a
  // receive failed, or the relay fell silent.
  Result<void, Error> result;
  bool delivered = false;                  // at least one frame was taken in
  std::optional<std::string> relay_error;  // the `error` of the #error frame that ended it
};

// What every connection of the upstream task shares; it outlives them all.
struct Upstream {
  WantedSet wanted_set;
  std::uint64_t upstream_timeout_secs = 30;  // 0 waits for the relay forever
  Intake& intake;
  CursorKeeper& keeper;
  FrameClock clock;
  sink::JournalNumbering* numbering = nullptr;  // the journal's, when the service keeps one
  std::uint64_t last_position = 0;              // of the latest frame offered, across connections
};

// Every end after the handshake flushes the cursor: every frame the keeper heard of was taken by
// every sink, so resuming from the durable point skips nothing.
boost::asio::awaitable<ConnectionEnd> run_connection(std::string url, Upstream& upstream);

}  // namespace tarnwell::upstream
