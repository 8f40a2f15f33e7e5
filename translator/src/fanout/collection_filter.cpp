/*
 * Splits the patterns into exact names, kept in a set, and prefixes, kept in a list that matches()
 * scans.
 */
#include "fanout/collection_filter.hpp"

#include <algorithm>

namespace tarnwell::fanout {

bool CollectionFilter::is_prefix_pattern(std::string_view pattern) {
  // A bare `.*` has no prefix and is stored as an exact name.
  return pattern.size() > 2 && pattern.ends_with(".*");
}

CollectionFilter::CollectionFilter(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (is_prefix_pattern(pattern)) {
      // Only the star is cut; the kept dot stops `app.bsky.feed.*` from taking
      // `app.bsky.feedback`.
      std::string prefix = pattern.substr(0, pattern.size() - 1);
      if (std::find(prefixes_.begin(), prefixes_.end(), prefix) == prefixes_.end()) {
        prefixes_.push_back(std::move(prefix));
      }
    } else {
      exact_.insert(pattern);
    }
  }
}

}  // namespace tarnwell::fanout
