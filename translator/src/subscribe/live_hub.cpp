/*
 * Drains the event channel into an indexed history and into streams, one for each distinct set of
 * filters, that clients read at their own pace. An event gets the next index, joins the history,
 * and is then looked up by collection or DID to find the streams to append it to. Each stream
 * keeps a position for each of its members, and a drain ends by dropping members too far behind
 * and trimming what the rest have taken. A gap in the channel empties the history and drops every
 * member. Callbacks to members come after their removal, so a member may join again from inside
 * them.
 */
#include "subscribe/live_hub.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "telemetry/log_rate_limit.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::subscribe {

namespace {

// Streams are shared by members whose filters are the same: the same patterns, DIDs, size and
// framing. Each part is length-prefixed, so no name can pass for another.
std::string stream_key(const ClientFilters& filters, bool framed) {
  // With framing, no size limit, the one pattern "a.b" and no DIDs, the key is "f0 c 3:a.b d".
  std::string key = framed ? "f" : "d";
  key += std::to_string(filters.max_message_size);
  const auto add = [&key](std::string_view part) {
    key += ' ';
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  key += " c";
  for (const std::string& pattern : filters.collection_patterns)  // sorted, without duplicates
    add(pattern);
  // Sorted so that equal DID sets give equal keys whatever order the set iterates in.
  std::vector<std::string_view> dids(filters.dids.begin(), filters.dids.end());
  std::sort(dids.begin(), dids.end());
  key += " d";
  for (std::string_view did : dids)
    add(did);
  return key;
}

// A stream lets go of what its members have all taken once that is worth a move.
constexpr std::uint64_t kTrimBytes = 64 * 1024;

}  // namespace

// A capacity of at least 1 means trimming never empties the history, so drain() can still route
// its last element after it.
LiveHub::LiveHub(EventRing::Subscription subscription, std::size_t history_capacity, bool journaled,
                 std::size_t client_buffer_bytes)
    : subscription_(std::move(subscription)),
      history_capacity_(std::max<std::size_t>(history_capacity, 1)),
      client_buffer_bytes_(client_buffer_bytes),
      journaled_(journaled) {}

LiveHub::~LiveHub() = default;

bool LiveHub::drain() {
  // Marks where each stream ended before this drain; settle_streams() measures slowness against
  // it, so it must be set before the first event is received.
  for (LiveStream* stream : streams_)
    stream->drain_start_offset_ = stream->end_offset_;
  for (;;) {
    std::optional<EventRing::Received> received = subscription_.try_recv();
    if (!received) break;
    if (auto* event = std::get_if<EventRing::Item>(&*received)) {
      const std::uint64_t index = end_index();
      // An event without a journal number carries the last one seen. This keeps the numbers in the
      // history in order for the binary search of index_of_journal_seq().
      if (const auto seq = (*event)->journal_seq()) last_journal_seq_ = *seq;
      history_.push_back(Held{*event, last_journal_seq_});
      history_bytes_ += (*event)->payload().size();
      // Drops the oldest only while both limits are exceeded: with a capacity of 1000, 1200 small
      // events stay as long as their payloads fit in client_buffer_bytes_. Popping moves
      // first_index_ up by one, so `index` remains right.
      while (history_.size() > history_capacity_ && history_bytes_ > client_buffer_bytes_) {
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
  settle_streams();
  return true;
}

void LiveHub::settle_streams() {
  // Collected first and let go after the loop, since leave() reorders a stream's members and may
  // remove the stream from streams_.
  std::vector<std::pair<HubMember*, std::uint64_t>> slow;
  for (LiveStream* stream : streams_) {
    // What this drain brought does not count against a member yet: it has not had its turn to
    // send it. Nobody can be too slow while the stream holds less than that before the drain,
    // and what it holds is let go a stretch at a time.
    const std::uint64_t held_from = stream->offset_of(stream->begin_entry());
    const std::uint64_t before = stream->drain_start_offset_;
    const bool may_be_slow = before > held_from && before - held_from > client_buffer_bytes_;
    if (!may_be_slow && stream->end_offset_ - held_from < kTrimBytes) continue;
    std::uint64_t needed = stream->end_entry();
    for (std::size_t i = 0; i < stream->members_.size(); ++i) {
      const std::uint64_t next = stream->next_entries_[i];
      const std::uint64_t offset = stream->offset_of(next);
      // With a limit of 100 and 500 bytes before the drain, a member at offset 350 is slow (150
      // unsent), while one at 420 is not (80), even if the stream now ends at 700.
      if (may_be_slow && offset < before && before - offset > client_buffer_bytes_) {
        // The index is read before trim(), which may drop this entry: a slow member does not hold
        // back `needed`.
        slow.emplace_back(stream->members_[i], stream->index_of(next));
      } else {
        needed = std::min(needed, next);
      }
    }
    stream->trim(needed);
  }
  for (const auto& [member, next_index] : slow) {
    leave(*member);
    member->too_slow(next_index);
  }
}

void LiveHub::lose(std::uint64_t lost) {
  metrics::events_dropped().with("subscribe_lag").inc(lost);
  log::warn_limited(log::kSubscribe, "subscribe endpoint fell behind the event channel",
                    {log::u64("lost", lost)});
  // The history must stay gapless: whoever joins from it would miss the lost events.
  first_index_ = end_index() + lost;
  history_.clear();
  history_bytes_ = 0;
  // A copy, because leave() changes the member lists and can destroy the streams being walked.
  std::vector<HubMember*> members;
  for (const LiveStream* stream : streams_)
    members.insert(members.end(), stream->members_.begin(), stream->members_.end());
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
      for (LiveStream* stream : it->second)
        offer(stream, e, index, true);
    }
    // A prefix needs something after it: "app.bsky.feed." takes "app.bsky.feed.post" but not a
    // collection equal to the prefix itself.
    for (const auto& [prefix, stream] : commit_prefixes_) {
      if (e.collection().size() > prefix.size() && e.collection().starts_with(prefix)) {
        offer(stream, e, index, true);
      }
    }
    if (const auto it = commit_by_did_.find(e.did()); it != commit_by_did_.end()) {
      for (LiveStream* stream : it->second)
        offer(stream, e, index, false);
    }
    for (LiveStream* stream : commit_all_)
      offer(stream, e, index, false);
    return;
  }
  // Events other than commits have no collection check, so a stream filtered by collection alone
  // gets them all.
  for (LiveStream* stream : other_all_)
    offer(stream, e, index, false);
  if (const auto it = other_by_did_.find(e.did()); it != other_by_did_.end()) {
    for (LiveStream* stream : it->second)
      offer(stream, e, index, false);
  }
}

// The index found `stream` by the event's collection or DID, or as one without that filter; what
// is left to check is the DID (when found by collection) and the size.
void LiveHub::offer(LiveStream* stream, const OutboundEvent& event, std::uint64_t index,
                    bool check_did) {
  // A stream can be found several times for one event, by an exact name and a prefix or by
  // overlapping prefixes. Marking it before the filters run means it gets the event once at most,
  // and a refusal is not checked again.
  if (stream->routed_index_ == index) return;
  stream->routed_index_ = index;
  const ClientFilters& filters = stream->filters_;
  if (check_did && !filters.dids.empty() && !filters.dids.contains(event.did())) return;
  if (filters.max_message_size != 0 && event.payload().size() > filters.max_message_size) return;
  stream->append(event, index);
}

// Walks the streams and their members in place, so wake() must not join or leave the hub.
void LiveHub::wake_members(bool all, std::size_t eager_bytes) {
  for (const LiveStream* stream : streams_) {
    const std::uint64_t end = stream->end_entry();
    // None of its members holds eager_bytes when the stream does not.
    if (!all && stream->end_offset_ - stream->offset_of(stream->begin_entry()) < eager_bytes) {
      continue;
    }
    for (std::size_t i = 0; i < stream->members_.size(); ++i) {
      const std::uint64_t next = stream->next_entries_[i];
      if (next == end) continue;
      if (all || stream->end_offset_ - stream->offset_of(next) >= eager_bytes) {
        stream->members_[i]->wake();
      }
    }
  }
}

// A member already joined keeps its stream and filters; it has to leave before it can change them.
// A new one starts at the stream's end, so anything earlier must come from the history or the
// journal.
void LiveHub::join(HubMember& member, const ClientFilters& filters, bool framed) {
  if (member.stream_ != nullptr) return;
  std::string key = stream_key(filters, framed);
  std::unique_ptr<LiveStream>& slot = by_filters_[key];
  if (!slot) {
    slot = std::make_unique<LiveStream>(filters, framed);
    slot->key_ = std::move(key);
    streams_.push_back(slot.get());
    index_stream(slot.get());
  }
  member.stream_ = slot.get();
  member.slot_ = slot->members_.size();
  slot->members_.push_back(&member);
  slot->next_entries_.push_back(slot->end_entry());
  ++members_;
}

void LiveHub::leave(HubMember& member) {
  LiveStream* stream = member.stream_;
  if (stream == nullptr) return;
  member.stream_ = nullptr;
  --members_;
  // Order among members does not matter: the last one takes the gap.
  std::vector<HubMember*>& members = stream->members_;
  std::vector<std::uint64_t>& next_entries = stream->next_entries_;
  // The moved member's slot_ must follow it, as next_entry() and take() use it to find their
  // position. When the leaver is itself the last, these lines change nothing that matters.
  members[member.slot_] = members.back();
  next_entries[member.slot_] = next_entries.back();
  members[member.slot_]->slot_ = member.slot_;
  members.pop_back();
  next_entries.pop_back();
  if (!members.empty()) return;
  unindex_stream(stream);
  remove(streams_, stream);
  // Copied because the erase destroys the stream, and its key_ with it.
  const std::string key = stream->key_;
  by_filters_.erase(key);
}

void LiveHub::index_stream(LiveStream* stream) {
  const ClientFilters& filters = stream->filters_;
  // A stream with both kinds of filter is indexed for commits by collection only, and offer()
  // checks its DIDs. Listing it by DID as well would let route() deliver commits outside its
  // collections.
  if (!filters.collection_patterns.empty()) {
    for (const std::string& pattern : filters.collection_patterns) {
      if (fanout::CollectionFilter::is_prefix_pattern(pattern)) {
        commit_prefixes_.emplace_back(pattern.substr(0, pattern.size() - 1), stream);
      } else {
        commit_exact_[pattern].push_back(stream);
      }
    }
  } else if (!filters.dids.empty()) {
    for (const std::string& did : filters.dids)
      commit_by_did_[did].push_back(stream);
  } else {
    commit_all_.push_back(stream);
  }
  if (filters.dids.empty()) {
    other_all_.push_back(stream);
  } else {
    for (const std::string& did : filters.dids)
      other_by_did_[did].push_back(stream);
  }
}

// Tries every place a stream could be listed instead of repeating the choices of index_stream();
// remove() does nothing where the stream is absent. It must run while the stream and its filters
// still exist.
void LiveHub::unindex_stream(LiveStream* stream) {
  const ClientFilters& filters = stream->filters_;
  for (const std::string& pattern : filters.collection_patterns)
    remove(commit_exact_, pattern, stream);
  std::erase_if(commit_prefixes_, [stream](const auto& entry) { return entry.second == stream; });
  for (const std::string& did : filters.dids) {
    remove(commit_by_did_, did, stream);
    remove(other_by_did_, did, stream);
  }
  remove(commit_all_, stream);
  remove(other_all_, stream);
}

void LiveHub::remove(Streams& streams, LiveStream* stream) {
  const auto it = std::find(streams.begin(), streams.end(), stream);
  if (it == streams.end()) return;
  *it = streams.back();
  streams.pop_back();
}

void LiveHub::remove(Index& index, const std::string& key, LiveStream* stream) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  remove(it->second, stream);
  // Drops the emptied entry, so the index does not keep a key for each DID or collection once
  // asked for.
  if (it->second.empty()) index.erase(it);
}

// The binary search relies on the history being in time order. With times 10, 20, 30 and first
// index 100, asking for 20 gives 101, 25 gives 102 and 31 gives 103, the end.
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
  // The event found may only carry `seq` from one before it that has left the history, or have a
  // higher number when `seq` never arrived; neither counts as holding it.
  if (it == history_.end() || it->event->journal_seq() != std::optional(seq)) return std::nullopt;
  return first_index_ + static_cast<std::uint64_t>(it - history_.begin());
}

std::optional<std::int64_t> LiveHub::oldest_time_us() const {
  if (history_.empty()) return std::nullopt;
  return history_.front().event->time_us();
}

}  // namespace tarnwell::subscribe
