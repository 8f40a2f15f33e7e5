#include "subscribe/live_hub.hpp"

#include <algorithm>
#include <variant>

#include "telemetry/log_rate_limit.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::subscribe {

LiveHub::LiveHub(EventRing::Subscription subscription, std::size_t history_capacity, bool journaled,
                 std::size_t history_bytes)
    : subscription_(std::move(subscription)),
      history_capacity_(std::max<std::size_t>(history_capacity, 1)),
      history_bytes_limit_(history_bytes),
      journaled_(journaled) {}

bool LiveHub::drain() {
  ++drains_;
  for (;;) {
    std::optional<EventRing::Received> received = subscription_.try_recv();
    if (!received) break;
    if (auto* event = std::get_if<EventRing::Item>(&*received)) {
      const std::uint64_t index = end_index();
      if ((*event)->journal_seq() != 0) last_journal_seq_ = (*event)->journal_seq();
      history_.push_back(Held{*event, last_journal_seq_});
      history_bytes_ += (*event)->payload().size();
      while (history_.size() > history_capacity_ && history_bytes_ > history_bytes_limit_) {
        history_bytes_ -= history_.front().event->payload().size();
        history_.pop_front();
        ++first_index_;
      }
      if (members_ != 0 && is_live_event(**event)) route(history_.back().event, index);
    } else if (auto* lagged = std::get_if<EventRing::Lagged>(&*received)) {
      lose(lagged->n);
    } else {
      return false;
    }
  }
  for (HubMember* member : letting_go_)
    leave(*member);
  letting_go_.clear();
  return true;
}

void LiveHub::lose(std::uint64_t lost) {
  metrics::events_dropped().with("subscribe_lag").inc(lost);
  log::warn_limited(log::kSubscribe, "subscribe endpoint fell behind the event channel",
                    {log::u64("lost", lost)});
  // The history must stay gapless: whoever joins from it would miss the lost events.
  first_index_ = end_index() + lost;
  history_.clear();
  history_bytes_ = 0;
  std::vector<HubMember*> members;
  const auto collect = [&](const Members& list) {
    for (HubMember* m : list) {
      if (m->membership_ == HubMember::Membership::In) members.push_back(m);
    }
  };
  // Every member is in exactly one of these: by its DIDs, or among those without a DID filter.
  collect(other_all_);
  for (const auto& [key, list] : other_by_did_)
    collect(list);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  for (HubMember* member : members) {
    leave(*member);
    member->events_lost();
  }
}

void LiveHub::route(const EventItem& event, std::uint64_t index) {
  const OutboundEvent& e = *event;
  if (e.kind() == decode::EventKind::Commit) {
    // Found by collection: their DID filters remain to be checked.
    if (const auto it = commit_exact_.find(e.collection()); it != commit_exact_.end()) {
      for (HubMember* member : it->second)
        offer(member, event, index, true);
    }
    for (const auto& [prefix, member] : commit_prefixes_) {
      if (e.collection().size() > prefix.size() && e.collection().starts_with(prefix)) {
        offer(member, event, index, true);
      }
    }
    if (const auto it = commit_by_did_.find(e.did()); it != commit_by_did_.end()) {
      for (HubMember* member : it->second)
        offer(member, event, index, false);
    }
    for (HubMember* member : commit_all_)
      offer(member, event, index, false);
    return;
  }
  for (HubMember* member : other_all_)
    offer(member, event, index, false);
  if (const auto it = other_by_did_.find(e.did()); it != other_by_did_.end()) {
    for (HubMember* member : it->second)
      offer(member, event, index, false);
  }
}

// The index found `member` by the event's collection or DID, or as one without that filter; what
// is left to check is the DID (when found by collection) and the size.
void LiveHub::offer(HubMember* member, const EventItem& event, std::uint64_t index,
                    bool check_did) {
  if (member->membership_ != HubMember::Membership::In || member->routed_index_ == index) return;
  member->routed_index_ = index;
  const OutboundEvent& e = *event;
  const ClientFilters& filters = member->filters();
  if (check_did && !filters.dids.empty() && !filters.dids.contains(e.did())) return;
  if (filters.max_message_size != 0 && e.payload().size() > filters.max_message_size) return;
  if (!member->deliver(e, index)) {
    member->membership_ = HubMember::Membership::Leaving;
    letting_go_.push_back(member);
    return;
  }
  if (!member->waiting_wake_) {
    member->waiting_wake_ = true;
    to_wake_.push_back(member);
  }
}

void LiveHub::wake_members(bool all, std::size_t eager_bytes) {
  std::size_t kept = 0;
  for (HubMember* member : to_wake_) {
    if (all || member->queued_bytes() >= eager_bytes) {
      member->waiting_wake_ = false;
      member->wake();
    } else {
      to_wake_[kept++] = member;
    }
  }
  to_wake_.resize(kept);
}

void LiveHub::join(HubMember& member) {
  if (member.membership_ != HubMember::Membership::Out) return;
  member.membership_ = HubMember::Membership::In;
  member.routed_index_ = UINT64_MAX;
  ++members_;
  HubMember* m = &member;
  const ClientFilters& filters = member.filters();
  if (!filters.collection_patterns.empty()) {
    for (const std::string& pattern : filters.collection_patterns) {
      if (fanout::CollectionFilter::is_prefix_pattern(pattern)) {
        commit_prefixes_.emplace_back(pattern.substr(0, pattern.size() - 1), m);
      } else {
        commit_exact_[pattern].push_back(m);
      }
    }
  } else if (!filters.dids.empty()) {
    for (const std::string& did : filters.dids)
      commit_by_did_[did].push_back(m);
  } else {
    commit_all_.push_back(m);
  }
  if (filters.dids.empty()) {
    other_all_.push_back(m);
  } else {
    for (const std::string& did : filters.dids)
      other_by_did_[did].push_back(m);
  }
}

void LiveHub::leave(HubMember& member) {
  if (member.membership_ == HubMember::Membership::Out) return;
  member.membership_ = HubMember::Membership::Out;
  --members_;
  HubMember* m = &member;
  const ClientFilters& filters = member.filters();
  for (const std::string& pattern : filters.collection_patterns)
    remove(commit_exact_, pattern, m);
  std::erase_if(commit_prefixes_, [m](const auto& entry) { return entry.second == m; });
  for (const std::string& did : filters.dids) {
    remove(commit_by_did_, did, m);
    remove(other_by_did_, did, m);
  }
  remove(commit_all_, m);
  remove(other_all_, m);
  if (member.waiting_wake_) {
    member.waiting_wake_ = false;
    remove(to_wake_, m);
  }
}

void LiveHub::remove(Members& members, HubMember* member) {
  const auto it = std::find(members.begin(), members.end(), member);
  if (it == members.end()) return;
  // Order among members does not matter: the last one takes the gap.
  *it = members.back();
  members.pop_back();
}

void LiveHub::remove(Index& index, const std::string& key, HubMember* member) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  remove(it->second, member);
  if (it->second.empty()) index.erase(it);
}

std::uint64_t LiveHub::index_at_time(std::int64_t time_us) const {
  const auto it = std::partition_point(history_.begin(), history_.end(), [&](const Held& held) {
    return held.event->time_us() < time_us;
  });
  return first_index_ + static_cast<std::uint64_t>(it - history_.begin());
}

std::optional<std::uint64_t> LiveHub::index_of_journal_seq(std::uint64_t seq) const {
  const auto it = std::partition_point(history_.begin(), history_.end(), [&](const Held& held) {
    return held.journaled_through < seq;
  });
  if (it == history_.end() || it->event->journal_seq() != seq) return std::nullopt;
  return first_index_ + static_cast<std::uint64_t>(it - history_.begin());
}

std::optional<std::int64_t> LiveHub::oldest_time_us() const {
  if (history_.empty()) return std::nullopt;
  return history_.front().event->time_us();
}

}  // namespace tarnwell::subscribe
