/*
 * Turns a client's subscribe options into the filters its events are checked against, and back
 * into options, so that a later update can be applied to them.
 */
#include "subscribe/client_filters.hpp"

#include <algorithm>

namespace tarnwell::subscribe {

ClientFilters::ClientFilters(const SubscribeOptions& options)
    : collection_patterns(options.wanted_collections),
      collections(options.wanted_collections),
      dids(options.wanted_dids.begin(), options.wanted_dids.end()),
      max_message_size(options.max_message_size_bytes) {
  // Sorted first because unique drops only neighbouring equals; the order the client gave is lost.
  std::sort(collection_patterns.begin(), collection_patterns.end());
  collection_patterns.erase(std::unique(collection_patterns.begin(), collection_patterns.end()),
                            collection_patterns.end());
}

SubscribeOptions ClientFilters::options() const {
  SubscribeOptions out;
  out.wanted_collections = collection_patterns;
  out.wanted_dids.assign(dids.begin(), dids.end());
  out.max_message_size_bytes = max_message_size;
  return out;
}

}  // namespace tarnwell::subscribe
