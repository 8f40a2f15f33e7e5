// libFuzzer entry: any message either decodes into events that keep the event invariants and
// encode, or fails with one classified error whose texts render.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace {

constexpr std::int64_t kTimeUs = 1700000000000000;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_event(const tarnwell::decode::JetstreamEvent& event) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = tarnwell::decode::decode_frame(std::span<const std::uint8_t>(data, size), kTimeUs);
  if (!frame) {
    check(!frame.error().class_label().empty());
    check(!frame.error().diagnostic().empty());
    return 0;
  }
  for (const auto& event : frame->events)
    check_event(event);
  return 0;
}
