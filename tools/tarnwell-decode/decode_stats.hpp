#pragma once
// Counts for --stats: frames by kind, errors by class, events, ops by action and collection.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "tarnwell/decode/frame.hpp"

namespace tarnwell::decode_tool {

class DecodeStats {
 public:
  // One message of `bytes` bytes: `result` of decoding it into `frame`.
  void add(const Result<void, decode::DecodeError>& result, const decode::DecodedFrame& frame,
           std::size_t bytes);

  // One "name count" line per figure; indented lines break down the line above them.
  void print(std::FILE* out) const;

 private:
  static constexpr int kFrameKinds = 7;
  static constexpr int kErrorClasses = 7;
  static constexpr int kOperations = 3;

  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t by_kind_[kFrameKinds] = {};
  std::uint64_t errors_ = 0;
  std::uint64_t by_class_[kErrorClasses] = {};
  std::uint64_t events_ = 0;
  std::uint64_t ops_ = 0;
  std::uint64_t by_operation_[kOperations] = {};
  std::map<std::string, std::uint64_t, std::less<>> by_collection_;
};

}  // namespace tarnwell::decode_tool
