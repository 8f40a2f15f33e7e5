// libFuzzer entry: any message either decodes into events that keep the event invariants and
// encode, or fails with one classified error whose texts render. A frame reused across inputs
// decodes to the same result as a fresh one.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace {

constexpr std::int64_t kTimeUs = 1700000000000000;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string check_event(const tarnwell::decode::EventView& event) {
  using tarnwell::decode::EventKind;
  check(event.time_us == kTimeUs);
  check(event.commit.has_value() + event.identity.has_value() + event.account.has_value() == 1);
  check(event.commit.has_value() == (event.kind == EventKind::Commit));
  check(event.identity.has_value() == (event.kind == EventKind::Identity));
  if (event.commit) {
    check(event.commit->cid.has_value() == event.commit->record.has_value());
    check(!event.commit->collection.empty() && !event.commit->rkey.empty());
  }
  auto payload = tarnwell::ipc::encode_event(event);
  check(payload.ok() && payload->size() >= 2 && payload->front() == '{');
  return std::move(payload).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  static tarnwell::decode::DecodedFrame reused;
  auto into = tarnwell::decode::decode_frame_into(reused, message, kTimeUs);
  auto frame = tarnwell::decode::decode_frame(message, kTimeUs);
  check(into.ok() == frame.ok());
  if (!frame) {
    check(reused.events.empty());
    check(into.error().diagnostic() == frame.error().diagnostic());
    check(!frame.error().class_label().empty());
    check(!frame.error().diagnostic().empty());
    return 0;
  }
  check(reused.events.size() == frame->events.size());
  check(reused.frame_kind == frame->frame_kind && reused.seq == frame->seq);
  for (std::size_t i = 0; i < frame->events.size(); ++i) {
    check(check_event(frame->events[i]) == check_event(reused.events[i]));
  }
  return 0;
}
