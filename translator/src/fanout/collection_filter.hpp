#pragma once
// Which collections a commit event may be in to pass a filter: exact NSIDs, and prefixes written
// as an NSID prefix and `.*` (`app.bsky.feed.*` takes `app.bsky.feed.post` and
// `app.bsky.feed.like`). The service's `wanted_collections`, the journal reader's and each
// WebSocket client's filters are all of this kind.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwell::fanout {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

class CollectionFilter {
 public:
  CollectionFilter() = default;
  // Patterns are compared byte for byte; duplicates collapse.
  explicit CollectionFilter(const std::vector<std::string>& patterns);

  // No pattern: every collection passes.
  bool empty() const { return exact_.empty() && prefixes_.empty(); }
  bool matches(std::string_view collection) const {
    if (exact_.contains(collection)) return true;
    for (const std::string& prefix : prefixes_) {
      if (collection.size() > prefix.size() && collection.starts_with(prefix)) return true;
    }
    return false;
  }
  // Whether `pattern` is a prefix pattern (ends in `.*`).
  static bool is_prefix_pattern(std::string_view pattern);

 private:
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> exact_;
  std::vector<std::string> prefixes_;  // with their final dot: "app.bsky.feed."
};

// Collections whose commit events are forwarded (`wanted_collections`); empty forwards all.
using WantedSet = CollectionFilter;

inline WantedSet make_wanted_set(const std::vector<std::string>& wanted_collections) {
  return CollectionFilter(wanted_collections);
}

}  // namespace tarnwell::fanout
