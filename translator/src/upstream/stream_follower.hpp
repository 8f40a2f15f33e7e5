#pragma once
// The upstream task of an edge: instead of a relay it follows the JetStream stream an ingest
// instance publishes into, with an ordered consumer (flow-controlled, heartbeats, re-created by
// the client at any gap) that starts after the cursor. Each message is one event, offered to the
// sinks as one frame whose seq is the stream sequence: the cursor file, the journal's replay rule
// and the NATS message ids all see stream sequences where an ingest sees the relay's.

#include <nats/nats.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/task.hpp"
#include "sink/journal_numbering.hpp"
#include "sink/newest_stamp.hpp"
#include "tarnwell/result.hpp"
#include "upstream/cursor_keeper.hpp"
#include "upstream/intake.hpp"

namespace tarnwell::upstream {

struct FollowTarget {
  std::string stream;
  std::string subject_prefix;
  std::string servers;  // for log lines and /health, without credentials
  // Opens a client connection with the configured credentials and TLS; blocks for at most the
  // client's connect timeout.
  std::function<Result<natsConnection*, Error>()> connect;
};

// Why the stream is not being read, for /health; empty while it is. Any thread.
class FollowStatus {
 public:
  void set(std::string problem) {
    std::lock_guard lock(mu_);
    problem_ = std::move(problem);
  }
  std::string problem() const {
    std::lock_guard lock(mu_);
    return problem_;
  }

 private:
  mutable std::mutex mu_;
  std::string problem_;
};

// The edge's journal, when it keeps one: its numbering, and how far back it keeps events.
struct FollowJournal {
  sink::JournalNumbering* numbering = nullptr;
  std::uint64_t max_age_secs = 0;  // 0: no age limit
};

// Runs until the service closes intake (then returns Ok). A re-subscription within the process
// resumes after the latest message every sink took. The first one fills an empty journal from
// the stream: it starts at the first message stored within the journal's max_age_secs (all of
// them without an age limit), so that the edge answers the same cursors as the others. Otherwise
// it resumes after the cursor file's sequence (none and no journal: new messages only, as a relay
// without a cursor). `stamp` hears each event's time_us.
boost::asio::awaitable<TaskResult> run_follower(FollowTarget target, Translator translator,
                                                Intake& intake, CursorKeeper& keeper,
                                                std::optional<FollowJournal> journal,
                                                std::shared_ptr<sink::NewestStamp> stamp,
                                                std::shared_ptr<FollowStatus> status);

}  // namespace tarnwell::upstream
