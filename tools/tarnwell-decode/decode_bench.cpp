#include "decode_bench.hpp"

#include <chrono>
#include <string>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::decode_tool {

BenchFigures run_bench(const FramesInMemory& frames, double min_seconds, std::int64_t time_us) {
  using Clock = std::chrono::steady_clock;
  BenchFigures figures;
  std::string payload;
  std::uint64_t payload_bytes = 0;
  const Clock::time_point start = Clock::now();
  do {
    for (const Message& message : frames.messages) {
      auto frame = decode::decode_frame(message, time_us);
      if (!frame) {
        ++figures.errors;
        continue;
      }
      for (const decode::JetstreamEvent& event : frame->events) {
        payload.clear();
        if (ipc::encode_event_into(event, payload)) payload_bytes += payload.size();
      }
      figures.events += frame->events.size();
    }
    figures.frames += frames.messages.size();
    figures.bytes += frames.message_bytes;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (figures.seconds < min_seconds && !frames.messages.empty());
  figures.payload_bytes = payload_bytes;
  return figures;
}

}  // namespace tarnwell::decode_tool
