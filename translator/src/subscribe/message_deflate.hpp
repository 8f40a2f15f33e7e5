#pragma once
// permessage-deflate (RFC 7692) for one client: its events compressed, by default with the
// window carried from message to message (the JSON of one event repeats much of the last one's),
// and its own messages inflated each on its own, within the endpoint's size limit.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "subscribe/upgrade_request.hpp"

struct z_stream_s;

namespace tarnwell::subscribe {

class MessageDeflate {
 public:
  explicit MessageDeflate(const DeflateAgreement& agreement);
  ~MessageDeflate();
  MessageDeflate(const MessageDeflate&) = delete;
  MessageDeflate& operator=(const MessageDeflate&) = delete;

  // Appends the compressed form of `message` to `out` (without the 4-byte tail the extension
  // drops).
  void compress(std::string_view message, std::string& out);

  // The client's message inflated into `out`; false when it is not valid deflate data or inflates
  // past `max_size` bytes.
  enum class Inflated { Ok, Invalid, TooLarge };
  Inflated inflate(std::string_view message, std::size_t max_size, std::string& out);

 private:
  DeflateAgreement agreement_;
  std::unique_ptr<z_stream_s> deflater_;
  std::unique_ptr<z_stream_s> inflater_;  // made on the client's first compressed message
};

}  // namespace tarnwell::subscribe
