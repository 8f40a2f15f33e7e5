/*
 * Counts the outcome of decoding, one add call per message, and prints the totals. A message is
 * filed under either its error class or its frame kind, and its events are walked only on success.
 * The array sizes in the class have to match the numbering of the decoder's enums, which serve as
 * indices when counting and are cast back from the index when printing.
 */
#include "decode_stats.hpp"

#include <algorithm>
#include <vector>

namespace tarnwell::decode_tool {

using decode::DecodedFrame;
using decode::DecodeError;
using decode::FrameKind;

void DecodeStats::add(const Result<void, DecodeError>& result, const DecodedFrame& frame,
                      std::size_t bytes) {
  ++frames_;
  bytes_ += bytes;
  // A failed message still counts in frames and bytes, so frames equals errors plus the sum of the
  // kinds. Its frame is not read.
  if (!result) {
    ++errors_;
    ++by_class_[static_cast<int>(result.error().kind)];
    return;
  }
  ++by_kind_[static_cast<int>(frame.frame_kind)];
  events_ += frame.events.size();
  for (const decode::EventView& event : frame.events) {
    if (!event.commit) continue;
    ++ops_;
    ++by_operation_[static_cast<int>(event.commit->operation)];
    const auto found = by_collection_.find(event.commit->collection);
    if (found != by_collection_.end()) {
      ++found->second;
    } else {
      by_collection_.emplace(event.commit->collection, 1);
    }
  }
}

void DecodeStats::print(std::FILE* out) const {
  auto line = [out](int indent, std::string_view name, std::uint64_t count) {
    std::fprintf(out, "%*s%.*s %llu\n", indent, "", static_cast<int>(name.size()), name.data(),
                 static_cast<unsigned long long>(count));
  };
  line(0, "frames", frames_);
  for (int kind = 0; kind < kFrameKinds; ++kind) {
    line(2, decode::label(static_cast<FrameKind>(kind)), by_kind_[kind]);
  }
  line(0, "bytes", bytes_);
  line(0, "errors", errors_);
  for (int error_class = 0; error_class < kErrorClasses; ++error_class) {
    DecodeError error;
    error.kind = static_cast<DecodeError::Kind>(error_class);
    line(2, error.class_label(), by_class_[error_class]);
  }
  line(0, "events", events_);
  line(0, "ops", ops_);
  for (int operation = 0; operation < kOperations; ++operation) {
    line(2, decode::to_string(static_cast<decode::CommitOperation>(operation)),
         by_operation_[operation]);
  }
  // Busiest collections first, like the corpus generator's summary.
  std::vector<std::pair<std::string_view, std::uint64_t>> collections(by_collection_.begin(),
                                                                      by_collection_.end());
  // The map yields names in ascending order and the sort is stable, so collections with equal
  // counts stay in name order.
  std::stable_sort(collections.begin(), collections.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  line(0, "collections", collections.size());
  for (const auto& [name, count] : collections)
    line(2, name, count);
}

}  // namespace tarnwell::decode_tool
