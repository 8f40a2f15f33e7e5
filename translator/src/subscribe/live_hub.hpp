#pragma once
// The live side of the subscribe endpoint: one subscription to the event channel, drained every
// tick, routes each event to the streams of the live clients whose filters take it (an index by
// collection, prefix and DID, so an event costs only the streams it goes to; clients with the same
// filters share one), lets go of a client that leaves too much unsent, and keeps the latest events
// in order for the clients that join from a moment just past: a reconnecting consumer, and a client
// switching from the journal to the live stream.
//
// Everything here runs on the endpoint's one thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fanout/collection_filter.hpp"
#include "fanout/event_ring.hpp"
#include "subscribe/client_filters.hpp"
#include "subscribe/live_stream.hpp"

namespace tarnwell::subscribe {

using EventItem = EventRing::Item;

// A live client as the hub sees it: a reader of the stream of its filters.
class HubMember {
 public:
  // While it is in the hub: the stream it reads and the next entry it has not taken.
  const LiveStream& stream() const { return *stream_; }
  std::uint64_t next_entry() const { return stream_->next_entries_[slot_]; }
  bool has_unsent() const { return stream_ != nullptr && next_entry() < stream_->end_entry(); }
  // It has taken the entries before `entry`.
  void take(std::uint64_t entry) { stream_->next_entries_[slot_] = entry; }

  // Entries are waiting.
  virtual void wake() = 0;
  // What it left unsent passed its client's buffer: the hub has let it go; `next_index` is the
  // hub's index of the first event it did not take.
  virtual void too_slow(std::uint64_t next_index) = 0;
  // The hub lost events (the channel overtook it); the member has been let go and must find its
  // way back.
  virtual void events_lost() = 0;

 protected:
  ~HubMember() = default;

 private:
  friend class LiveHub;
  LiveStream* stream_ = nullptr;
  std::size_t slot_ = 0;  // its place among the stream's members
};

class LiveHub {
 public:
  // `journaled`: the service keeps a journal; events it did not journal (a relay's replay of
  // what it already holds) are then not live events either.
  // A member may leave `client_buffer_bytes` of frames unsent (past what the current drain
  // brought). The history keeps the latest `history_capacity` events, and older ones too while
  // all it holds stays within `client_buffer_bytes` of JSON: a member's unsent events are then
  // still there when it falls back to reading the history.
  LiveHub(EventRing::Subscription subscription, std::size_t history_capacity, bool journaled,
          std::size_t client_buffer_bytes);
  ~LiveHub();
  LiveHub(const LiveHub&) = delete;
  LiveHub& operator=(const LiveHub&) = delete;

  // Takes what the channel holds, routes it and keeps it in the history; false once the channel
  // is closed.
  bool drain();
  // Wakes the members with entries waiting: all of them, or only those with `eager_bytes`.
  void wake_members(bool all, std::size_t eager_bytes);

  // Routes to `member` every event drained from now on that `filters` take (until it leaves or
  // is let go), framed unless `framed` is false (a client that compresses).
  void join(HubMember& member, const ClientFilters& filters, bool framed);
  void leave(HubMember& member);
  bool joined(const HubMember& member) const { return member.stream_ != nullptr; }

  // The history: events by index, from first_index() to end_index() (the next event's index).
  std::uint64_t first_index() const { return first_index_; }
  std::uint64_t end_index() const { return first_index_ + history_.size(); }
  const EventItem& at(std::uint64_t index) const { return history_[index - first_index_].event; }
  // The first held event at or after `time_us`; end_index() if none.
  std::uint64_t index_at_time(std::int64_t time_us) const;
  // The held event of journal sequence number `seq`.
  std::optional<std::uint64_t> index_of_journal_seq(std::uint64_t seq) const;
  std::optional<std::int64_t> oldest_time_us() const;
  // The newest journal sequence number drained (0 before any).
  std::uint64_t last_journal_seq() const { return last_journal_seq_; }
  bool journaled() const { return journaled_; }
  // Whether a live client takes `event` at all (the journal's duplicates are not live events).
  bool is_live_event(const OutboundEvent& event) const {
    return event.journal_place().state() != sink::JournalPlace::State::AlreadyHeld;
  }

  std::size_t members() const { return members_; }
  // Events drained since the hub began, and how many the history keeps at least (the channel's
  // capacity).
  std::uint64_t drained_total() const { return first_index_ + history_.size(); }
  std::size_t history_capacity() const { return history_capacity_; }
  std::size_t client_buffer_bytes() const { return client_buffer_bytes_; }
  std::size_t streams() const { return streams_.size(); }

 private:
  struct Held {
    EventItem event;
    std::uint64_t journaled_through;  // the newest journal sequence number up to this event
  };
  using Streams = std::vector<LiveStream*>;
  using Index =
      std::unordered_map<std::string, Streams, fanout::TransparentStringHash, std::equal_to<>>;

  void route(const EventItem& event, std::uint64_t index);
  void offer(LiveStream* stream, const OutboundEvent& event, std::uint64_t index, bool check_did);
  // Lets go of the members that left too much unsent, and of the entries no member needs.
  void settle_streams();
  void lose(std::uint64_t lost);
  void index_stream(LiveStream* stream);
  void unindex_stream(LiveStream* stream);
  static void remove(Streams& streams, LiveStream* stream);
  static void remove(Index& index, const std::string& key, LiveStream* stream);

  EventRing::Subscription subscription_;
  std::size_t history_capacity_;
  std::size_t client_buffer_bytes_;
  std::size_t history_bytes_ = 0;
  bool journaled_;
  std::deque<Held> history_;
  std::uint64_t first_index_ = 0;
  std::uint64_t last_journal_seq_ = 0;
  std::size_t members_ = 0;

  // The streams by their filters, and in a list to visit them all.
  std::unordered_map<std::string, std::unique_ptr<LiveStream>> by_filters_;
  Streams streams_;
  // Commit events: by exact collection, by prefix ("app.bsky.feed."), and for streams without a
  // collection filter by DID or all of them.
  Index commit_exact_;
  std::vector<std::pair<std::string, LiveStream*>> commit_prefixes_;
  Index commit_by_did_;
  Streams commit_all_;
  // Identity and account events: streams without a DID filter, and the others by DID.
  Streams other_all_;
  Index other_by_did_;
};

}  // namespace tarnwell::subscribe
