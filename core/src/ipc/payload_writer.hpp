#pragma once
// Appends JSON text to a std::string through a raw cursor: room is made in large steps, so each
// write is a bounds check and a copy rather than a string append.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "../decode/json_write.hpp"

namespace tarnwell::ipc {

class PayloadWriter {
 public:
  // `expected` is the likely number of bytes to be appended; more is fine.
  PayloadWriter(std::string& out, std::size_t expected) : out_(out) {
    const std::size_t start = out.size();
    out_.resize(start + expected);
    cur_ = out_.data() + start;
    limit_ = out_.data() + out_.size();
  }
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;
  // Trims the string to what was written.
  ~PayloadWriter() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  void raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    cur_ += text.size();
  }
  void raw(char c) {
    *room(1) = c;
    ++cur_;
  }

  void string(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    if (decode::skip_plain_ascii(p, end) == end) {
      char* dst = room(text.size() + 2);
      *dst++ = '"';
      std::memcpy(dst, p, text.size());
      dst += text.size();
      *dst++ = '"';
      cur_ = dst;
      return;
    }
    cur_ = decode::write_json_string(room(decode::max_json_string_size(text.size())), p, end);
  }

  void integer(std::int64_t value) {
    cur_ = decode::write_json_int(room(decode::MAX_NUMBER_SIZE), value);
  }

 private:
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - cur_) < n) {
      const auto used = static_cast<std::size_t>(cur_ - out_.data());
      out_.resize(std::max(out_.size() * 2, used + n));
      cur_ = out_.data() + used;
      limit_ = out_.data() + out_.size();
    }
    return cur_;
  }

  std::string& out_;
  char* cur_;
  char* limit_;
};

}  // namespace tarnwell::ipc
