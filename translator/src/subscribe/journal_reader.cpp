#include "subscribe/journal_reader.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::subscribe {
namespace {

namespace asio = boost::asio;

// How often held blocks and readers are looked at (JournalBlocks::kIdle lets them go).
constexpr std::chrono::seconds kIdleCheck{1};

}  // namespace

JournalReader::JournalReader(const journal::JournalStore& store, std::size_t max_block_bytes)
    : store_(store),
      io_(std::make_unique<asio::io_context>(1)),
      blocks_(std::make_unique<JournalBlocks>(store, max_block_bytes)),
      idle_check_(std::make_unique<asio::steady_timer>(*io_)) {
  thread_ = std::thread([io = io_.get()] {
    ::pthread_setname_np(::pthread_self(), "journal-read");
    auto work = asio::make_work_guard(*io);
    io->run();
  });
}

void JournalReader::check_idle_soon() {
  if (idle_check_armed_) return;
  idle_check_armed_ = true;
  idle_check_->expires_after(kIdleCheck);
  idle_check_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    idle_check_armed_ = false;
    blocks_->let_go_if_idle(std::chrono::steady_clock::now());
    if (blocks_->holds_anything()) check_idle_soon();
  });
}

JournalReader::~JournalReader() {
  stop();
}

void JournalReader::stop() {
  if (!thread_.joinable()) return;
  io_->stop();
  thread_.join();
  idle_check_.reset();
  // The reads that had not finished go with their io_context, and with them the coroutines of
  // the clients awaiting them; the blocks after, which those clients' batches pointed into.
  io_.reset();
  blocks_.reset();
}

// Runs `read` on the reader's thread; the awaiting coroutine resumes on its own executor.
template <class Read>
auto JournalReader::run(Read read) -> asio::awaitable<decltype(read())> {
  using Value = decltype(read());
  // co_spawn keeps a default-constructed result until it has the real one.
  // The reading coroutine is built by a statement of its own: g++ 12 mishandled coroutine
  // lambdas made among a co_await's arguments.
  auto there = [this, read = std::move(read)]() -> asio::awaitable<std::optional<Value>> {
    std::optional<Value> value = read();
    check_idle_soon();
    co_return value;
  };
  auto spawned = asio::co_spawn(io_->get_executor(), std::move(there), asio::use_awaitable);
  std::optional<Value> value = co_await std::move(spawned);
  co_return std::move(*value);
}

asio::awaitable<JournalReader::Start> JournalReader::start_at(std::int64_t time_us) {
  return run([this, time_us] {
    Start start;
    const auto oldest = store_.oldest_time_us();
    if (oldest) start.oldest_time_us = *oldest;
    const auto seq = store_.seek_time(time_us);
    const auto tail = store_.tail();
    if (!seq || !tail) {
      start.next_seq = store_.first_seq().value_or(1);
    } else if (*seq) {
      start.next_seq = **seq;
    } else {
      start.next_seq = *tail ? (*tail)->journal_seq + 1 : 1;
    }
    return start;
  });
}

asio::awaitable<JournalReader::BlocksResult> JournalReader::blocks_from(std::uint64_t seq,
                                                                        std::size_t count) {
  return run([this, seq, count]() -> BlocksResult {
    std::vector<std::shared_ptr<const JournalBlock>> run_of_blocks;
    std::uint64_t next = seq;
    while (run_of_blocks.size() < count) {
      auto found = blocks_->block_for(next);
      if (!found) {
        if (run_of_blocks.empty()) return Err(std::move(found).error());
        break;
      }
      std::shared_ptr<const JournalBlock> block = std::move(found).value();
      // An incomplete block is the journal's end; an empty one a stretch it no longer holds,
      // which the client steps over by asking where the journal begins.
      const bool goes_on = block->complete() && !block->events().empty();
      next = block->first_seq() + JournalBlocks::kBlockEvents;
      run_of_blocks.push_back(std::move(block));
      if (!goes_on) break;
    }
    return run_of_blocks;
  });
}

asio::awaitable<std::optional<std::uint64_t>> JournalReader::first_seq() {
  return run([this] { return store_.first_seq(); });
}

}  // namespace tarnwell::subscribe
