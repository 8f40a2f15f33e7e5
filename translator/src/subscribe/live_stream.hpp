#pragma once
// What the live clients with the same filters are sent: the events those filters take, in order,
// each framed once as its WebSocket text message however many clients read it. Every client
// reads it from its own entry on, a whole stretch of frames in one write; the stream keeps what
// its slowest member has not taken.
//
// A stream for clients that compress their messages keeps no frames, only its entries (the
// hub's indexes of the events): each such client compresses with its own context.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fanout/event_ring.hpp"
#include "subscribe/client_filters.hpp"

namespace tarnwell::subscribe {

class HubMember;

class LiveStream {
 public:
  LiveStream(ClientFilters filters, bool framed);

  const ClientFilters& filters() const { return filters_; }
  bool framed() const { return framed_; }

  // Entries are numbered from 0 as they are appended; those before begin_entry() are let go.
  std::uint64_t begin_entry() const { return first_entry_; }
  std::uint64_t end_entry() const { return first_entry_ + entries_.size(); }
  // The hub's index of an entry's event.
  std::uint64_t index_of(std::uint64_t entry) const { return at(entry).index; }
  // Where an entry's frame starts among all the frames appended; end_entry()'s is end_offset().
  std::uint64_t offset_of(std::uint64_t entry) const {
    return entry == end_entry() ? end_offset_ : at(entry).offset;
  }
  std::uint64_t end_offset() const { return end_offset_; }
  // The frames of entries [from, to), contiguous (a framed stream's).
  std::string_view frames(std::uint64_t from, std::uint64_t to) const;

  void append(const OutboundEvent& event, std::uint64_t index);
  // Lets go of the entries before `entry`.
  void trim(std::uint64_t entry);

 private:
  friend class LiveHub;
  friend class HubMember;
  struct Entry {
    std::uint64_t index;
    std::uint64_t offset;
  };
  const Entry& at(std::uint64_t entry) const { return entries_[entry - first_entry_]; }

  ClientFilters filters_;
  bool framed_;
  std::deque<Entry> entries_;
  std::uint64_t first_entry_ = 0;
  std::uint64_t end_offset_ = 0;
  // The frames from offset bytes_offset_ on; the first held entry's starts at bytes_begin_.
  std::string bytes_;
  std::uint64_t bytes_offset_ = 0;

  // The hub's: who reads it, and what it is routed.
  std::string key_;
  std::vector<HubMember*> members_;
  std::vector<std::uint64_t> next_entries_;  // each member's next entry, side by side to scan
  std::uint64_t routed_index_ = UINT64_MAX;  // the last event appended (one route each)
  std::uint64_t drain_start_offset_ = 0;     // end_offset() when the current drain began
};

}  // namespace tarnwell::subscribe
