// tarnwell-replay's live mode: the synthetic firehose served from just after the client's cursor
// and, with a frame limit, looped; every event is the one the generator's own frame decodes to.

#include <gtest/gtest.h>

#include "firehose.hpp"
#include "synth_script.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "upstream_fixture.hpp"

namespace tarnwell::testing {
namespace {

using synth::Firehose;

constexpr std::uint64_t kSeed = 5;

// Event payloads with the receive time left out, which the pump stamps from the wall clock.
std::string payload(decode::EventView event) {
  event.time_us = 0;
  return *ipc::encode_event(event);
}

// The same for a received payload: the event's own time_us (the first) becomes 0.
std::string without_time(std::string payload) {
  constexpr std::string_view key = ",\"time_us\":";
  const std::size_t digits = payload.find(key) + key.size();
  std::size_t end = digits;
  while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9')
    ++end;
  return payload.replace(digits, end - digits, "0");
}

std::vector<std::string> expected(const Firehose& firehose,
                                  const std::vector<std::uint64_t>& indices) {
  std::vector<std::string> out;
  for (std::uint64_t index : indices) {
    const std::string message = firehose.frame(index);
    auto frame = decode::decode_frame(
        {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, 0);
    EXPECT_TRUE(frame.ok()) << "frame " << index;
    if (!frame) continue;
    for (const decode::EventView& event : frame->events)
      out.push_back(payload(event));
  }
  return out;
}

std::vector<std::string> received(const ConnectionRun& run) {
  std::vector<std::string> out;
  for (const auto& event : run.events)
    out.push_back(without_time(event.payload));
  return out;
}

// Ends every connection with a close frame after `close_after` frames.
replay::SynthScriptOptions options(std::optional<std::uint64_t> frames, bool loop,
                                   std::uint64_t close_after) {
  replay::SynthScriptOptions out;
  out.frames = frames;
  out.ending.loop = loop;
  out.ending.close_after = close_after;
  return out;
}

struct Case {
  const char* name;
  std::optional<std::int64_t> cursor;
  replay::SynthScriptOptions options;
  std::vector<std::uint64_t> frames;  // the generator's frames the client must get, in order
};

TEST(ReplaySynth, ServesTheGeneratorAfterTheCursorAndLoops) {
  const Firehose firehose(kSeed);
  for (std::uint64_t index = 0; index < 40; ++index) {
    ASSERT_NE(firehose.pick(index).kind, synth::FrameKind::Error) << "pick another seed";
  }
  // A client that reconnects after a relay #error frame resumes past it, not into it again.
  std::uint64_t error = 40;
  while (firehose.pick(error).kind != synth::FrameKind::Error)
    ++error;
  ASSERT_NE(firehose.pick(error + 1).seq_at, synth::FrameTemplate::kAbsent);
  ASSERT_NE(firehose.pick(error + 2).seq_at, synth::FrameTemplate::kAbsent);
  const std::vector<Case> cases = {
      {"from the cursor on",
       Firehose::seq_of(9),
       options(std::nullopt, false, 20),
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}},
      {"a cursor before the first seq", 5, options(std::nullopt, false, 2), {0, 1}},
      {"just before a relay #error frame",
       Firehose::seq_of(error - 1),
       options(std::nullopt, false, 2),
       {error + 1, error + 2}},
      {"three frames looped", std::nullopt, options(3, true, 7), {0, 1, 2, 0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    RelayThread relay([&](const std::string& target) {
      return std::make_unique<replay::SynthScript>(firehose, replay::cursor_parameter(target),
                                                   c.options);
    });
    TempDir dir;
    const std::string query = c.cursor ? "?cursor=" + std::to_string(*c.cursor) : "";
    const ConnectionRun run = run_one_connection(relay.url() + query, dir.path() / "cursor");
    ASSERT_TRUE(run.result && run.result->ok()) << c.name;
    EXPECT_EQ(received(run), expected(firehose, c.frames)) << c.name;
  }
}

}  // namespace
}  // namespace tarnwell::testing
