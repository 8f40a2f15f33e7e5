#pragma once
// The live side of the subscribe endpoint: one subscription to the event channel, drained every
// tick, routes each event to the live clients whose filters take it (an index by collection,
// prefix and DID, so an event costs only the clients it goes to), and keeps the latest events in
// order for the clients that join from a moment just past: a reconnecting consumer, and a client
// switching from the journal to the live stream.
//
// Everything here runs on the endpoint's one thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fanout/collection_filter.hpp"
#include "fanout/event_ring.hpp"
#include "subscribe/client_filters.hpp"

namespace tarnwell::subscribe {

using EventItem = EventRing::Item;

// A live client as the hub sees it.
class HubMember {
 public:
  virtual const ClientFilters& filters() const = 0;
  // An event for this member (its filters take it), held by the hub at `index` (the member
  // reads it from there when it writes); false: route nothing more to it, the hub lets it go
  // after the drain.
  virtual bool deliver(const OutboundEvent& event, std::uint64_t index) = 0;
  // Bytes delivered and not yet sent.
  virtual std::size_t queued_bytes() const = 0;
  // Delivered events are waiting.
  virtual void wake() = 0;
  // The hub lost events (the channel overtook it); the member has been let go and must find its
  // way back.
  virtual void events_lost() = 0;

 protected:
  ~HubMember() = default;

 private:
  friend class LiveHub;
  enum class Membership : std::uint8_t { Out, In, Leaving };
  Membership membership_ = Membership::Out;
  bool waiting_wake_ = false;
  std::uint64_t routed_index_ = UINT64_MAX;  // the last event routed to it (one route each)
};

class LiveHub {
 public:
  // `journaled`: the service keeps a journal; events it did not journal (a relay's replay of
  // what it already holds) are then not live events either.
  // The history keeps the latest `history_capacity` events, and older ones too while all it holds
  // stays within `history_bytes` of JSON: a client's unsent events (up to its buffer's limit) are
  // then still there when it writes them.
  LiveHub(EventRing::Subscription subscription, std::size_t history_capacity, bool journaled,
          std::size_t history_bytes = 0);

  // Takes what the channel holds, routes it and keeps it in the history; false once the channel
  // is closed.
  bool drain();
  // Wakes the members that got events: all of them, or only those holding `eager_bytes`.
  void wake_members(bool all, std::size_t eager_bytes);

  // Routes to `member` every event drained from now on (until it leaves or is let go).
  void join(HubMember& member);
  void leave(HubMember& member);
  bool joined(const HubMember& member) const {
    return member.membership_ == HubMember::Membership::In;
  }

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
    return !journaled_ || event.journal_seq() != 0;
  }

  std::size_t members() const { return members_; }
  // Counts the drains: a member tells what it was given in this drain from what it was given
  // before (and had a chance to send).
  std::uint64_t drains() const { return drains_; }

 private:
  struct Held {
    EventItem event;
    std::uint64_t journaled_through;  // the newest journal sequence number up to this event
  };
  using Members = std::vector<HubMember*>;
  using Index =
      std::unordered_map<std::string, Members, fanout::TransparentStringHash, std::equal_to<>>;

  void route(const EventItem& event, std::uint64_t index);
  void offer(HubMember* member, const EventItem& event, std::uint64_t index, bool check_did);
  void lose(std::uint64_t lost);
  static void remove(Members& members, HubMember* member);
  static void remove(Index& index, const std::string& key, HubMember* member);

  EventRing::Subscription subscription_;
  std::size_t history_capacity_;
  std::size_t history_bytes_limit_;
  std::size_t history_bytes_ = 0;
  bool journaled_;
  std::deque<Held> history_;
  std::uint64_t first_index_ = 0;
  std::uint64_t last_journal_seq_ = 0;
  std::size_t members_ = 0;
  std::uint64_t drains_ = 0;

  // Commit events: by exact collection, by prefix ("app.bsky.feed."), and for members without a
  // collection filter by DID or all of them.
  Index commit_exact_;
  std::vector<std::pair<std::string, HubMember*>> commit_prefixes_;
  Index commit_by_did_;
  Members commit_all_;
  // Identity and account events: members without a DID filter, and the others by DID.
  Members other_all_;
  Index other_by_did_;

  Members to_wake_;
  Members letting_go_;
};

}  // namespace tarnwell::subscribe
