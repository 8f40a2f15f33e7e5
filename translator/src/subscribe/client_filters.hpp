#pragma once
// One subscribe client's filters, as checked against each event's DID, collection and size: the
// journal and the event channel carry them beside the JSON, so no event is parsed to filter it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fanout/collection_filter.hpp"
#include "tarnwell/decode/event.hpp"
#include "tarnwell/subscribe/subscribe_query.hpp"

namespace tarnwell::subscribe {

struct ClientFilters {
  ClientFilters() = default;
  explicit ClientFilters(const SubscribeOptions& options);

  // The options these filters were made from (lists without duplicates, in no set order).
  SubscribeOptions options() const;

  // Collections filter commit events only; DIDs filter every kind; the size is the JSON's.
  bool passes(decode::EventKind kind, std::string_view did, std::string_view collection,
              std::size_t payload_size) const {
    if (kind == decode::EventKind::Commit && !collections.empty() &&
        !collections.matches(collection)) {
      return false;
    }
    if (!dids.empty() && !dids.contains(did)) return false;
    return max_message_size == 0 || payload_size <= max_message_size;
  }

  std::vector<std::string> collection_patterns;  // as asked for, without duplicates
  fanout::CollectionFilter collections;
  std::unordered_set<std::string, fanout::TransparentStringHash, std::equal_to<>> dids;
  std::uint64_t max_message_size = 0;
};

}  // namespace tarnwell::subscribe
