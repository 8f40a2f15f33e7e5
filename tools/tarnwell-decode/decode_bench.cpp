#include "decode_bench.hpp"

#include <time.h>

#include <string>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::decode_tool {

namespace {

// CPU time of this thread: the figure stays per core even when other processes share the CPUs.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

BenchFigures run_bench(const FramesInMemory& frames, double min_seconds, std::int64_t time_us) {
  BenchFigures figures;
  std::string payload;
  std::uint64_t payload_bytes = 0;
  // One frame for the whole run, as the frame pump keeps one per connection.
  decode::DecodedFrame frame;
  const double start = thread_cpu_seconds();
  do {
    for (const Message& message : frames.messages) {
      if (!decode::decode_frame_into(frame, message, time_us)) {
        ++figures.errors;
        continue;
      }
      for (const decode::EventView& event : frame.events) {
        payload.clear();
        if (ipc::encode_event_into(event, payload)) payload_bytes += payload.size();
      }
      figures.events += frame.events.size();
    }
    figures.frames += frames.messages.size();
    figures.bytes += frames.message_bytes;
    figures.seconds = thread_cpu_seconds() - start;
  } while (figures.seconds < min_seconds && !frames.messages.empty());
  figures.payload_bytes = payload_bytes;
  return figures;
}

}  // namespace tarnwell::decode_tool
