#include "fanout/collection_filter.hpp"

namespace tarnwell::fanout {

WantedSet make_wanted_set(const std::vector<std::string>& wanted_collections) {
  return WantedSet(wanted_collections.begin(), wanted_collections.end());
}

}  // namespace tarnwell::fanout
