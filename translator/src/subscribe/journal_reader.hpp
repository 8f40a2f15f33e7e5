#pragma once
// The journal's reads for the endpoint's replaying clients, off the endpoint's thread: a block's
// read and decompression, and the time search of a client's cursor (some thirty point reads), run
// on a thread of the reader's own. A cold disk or another client's long replay then delays only
// the clients waiting for the journal, never a live client.
//
// The coroutines that await it run on the endpoint's thread and resume there. stop() before the
// endpoint's io_context goes: the reads in flight hold the clients that await them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "journal/journal_store.hpp"
#include "subscribe/journal_blocks.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::subscribe {

class JournalReader {
 public:
  // Keeps blocks up to `max_block_bytes`; `store` outlives the reader.
  JournalReader(const journal::JournalStore& store, std::size_t max_block_bytes);
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Where a client whose cursor is `time_us` starts reading, and the oldest event's time (for the
  // cursor's shortfall). A journal that cannot be read starts it at its oldest event, where its
  // first read says why.
  struct Start {
    std::uint64_t next_seq = 1;
    std::optional<std::int64_t> oldest_time_us;
  };
  boost::asio::awaitable<Start> start_at(std::int64_t time_us);

  // As JournalBlocks::block_for() (a block does not change once handed out): the block of
  // `seq` and up to `count` - 1 blocks after it, in one trip to the reader's thread (each trip
  // costs two thread wake-ups, more than reading a cached block): as many as follow one another
  // complete and whole. An error is the first block's; a later block's error ends the run before
  // it, and the next call meets it.
  using BlocksResult =
      Result<std::vector<std::shared_ptr<const JournalBlock>>, journal::StoreError>;
  boost::asio::awaitable<BlocksResult> blocks_from(std::uint64_t seq, std::size_t count);
  // The journal's oldest event.
  boost::asio::awaitable<std::optional<std::uint64_t>> first_seq();

  // Ends the thread; the reads in flight are dropped with their clients.
  void stop();

 private:
  template <class Read>
  auto run(Read read) -> boost::asio::awaitable<decltype(read())>;

  // The reader's thread: looks at the blocks for idleness a while after a read, and again while
  // it holds any, so that a journal nobody replays wakes nothing.
  void check_idle_soon();

  const journal::JournalStore& store_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<JournalBlocks> blocks_;
  std::unique_ptr<boost::asio::steady_timer> idle_check_;
  bool idle_check_armed_ = false;
  std::thread thread_;
};

}  // namespace tarnwell::subscribe
