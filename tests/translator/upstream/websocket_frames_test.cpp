// WebSocket framing as the client reads it: frame heads, fragmented messages with control frames
// in between, oversize messages dropped without stopping the stream, and the protocol faults that
// end a connection with an error.

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "telemetry/metrics.hpp"
#include "upstream/frame_head.hpp"
#include "upstream_fixture.hpp"

namespace tarnwell::testing {
namespace {

using replay::Step;
using upstream::FrameHead;
using upstream::Opcode;
using upstream::parse_frame_head;

// Builds from a byte list and not from a literal, so zero bytes stay in the string and do not end
// it.
std::string raw(std::initializer_list<std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// One unmasked server frame.
std::string frame(std::uint8_t first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  // Lengths up to 125 fit in the second byte. Longer ones put the marker 126 there and the length
  // in two bytes, high byte first: 300 becomes 126, 1, 44. The payload must stay below 65536
  // bytes, as higher bits are cut off.
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + std::string(payload);
}

// Parsing has three outcomes: an error, a head, or success without a head when more bytes are
// needed. The payload itself need not be there yet, as most rows hold the head alone.
TEST(FrameHead, ParsesLengthsAndRefusesWhatTheClientMustNotAccept) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<FrameHead> head;  // none: needs more bytes
    std::string error;
  };
  // In the first byte 0x80 marks the final fragment and the low four bits are the opcode, so 0x82
  // is a complete binary message. In the second, 0x80 is the mask bit and the rest the length,
  // where 0x7e and 0x7f announce 2 or 8 length bytes; hence head sizes of 2, 4 and 10.
  const Case cases[] = {
      {{0x82}, std::nullopt, ""},
      {{0x82, 0x05}, FrameHead{true, Opcode::Binary, 2, 5}, ""},
      {{0x01, 0x7d}, FrameHead{false, Opcode::Text, 2, 125}, ""},
      {{0x80, 0x7e, 0x01}, std::nullopt, ""},
      {{0x80, 0x7e, 0x01, 0x00}, FrameHead{true, Opcode::Continuation, 4, 256}, ""},
      {{0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0, 0}, FrameHead{true, Opcode::Binary, 10, 65536}, ""},
      {{0x82, 0x7f, 0, 0, 0, 0, 1, 0, 0, 1}, FrameHead{true, Opcode::Binary, 10, 16777217}, ""},
      {{0x89, 0x03}, FrameHead{true, Opcode::Ping, 2, 3}, ""},
      {{0xc2, 0x00}, std::nullopt, "reserved bits are non-zero"},
      {{0x83, 0x00}, std::nullopt, "unknown opcode 3"},
      {{0x82, 0x81}, std::nullopt, "received a masked frame from the server"},
      {{0x09, 0x00}, std::nullopt, "fragmented or oversized control frame"},
      {{0x88, 0x7e, 0x00, 0x7e}, std::nullopt, "fragmented or oversized control frame"},
      // A 64-bit length with its top bit set: refused, so head plus payload cannot wrap.
      {{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0x05},
       std::nullopt,
       "frame length has its most significant bit set"},
      {{0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf8},
       std::nullopt,
       "frame length has its most significant bit set"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_frame_head(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.error;
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // A head cut short, such as 0x80 0x7e 0x01 with half of its 16-bit length, must be told apart
    // from a fault: it parses without error but yields no head.
    ASSERT_EQ(parsed->has_value(), c.head.has_value()) << c.bytes.size();
    if (!c.head) continue;
    EXPECT_EQ((*parsed)->fin, c.head->fin);
    EXPECT_EQ((*parsed)->opcode, c.head->opcode);
    EXPECT_EQ((*parsed)->head_size, c.head->head_size);
    EXPECT_EQ((*parsed)->payload_size, c.head->payload_size);
  }
}

TEST(WebSocketFrames, FragmentedMessageWithAPingInBetween) {
  TempDir dir;
  const std::string message = identity_frame(90, "did:plc:fragments");
  // The cuts at 10 and 15 fall inside the message, so no fragment can be decoded alone. They go
  // out as 0x02 (binary, not final), 0x00 (continuation) and 0x80 (final continuation).
  const std::string first = message.substr(0, 10);
  const std::string middle = message.substr(10, 5);
  const std::string last = message.substr(15);
  // The ping goes through the relay's own writer so that AwaitPong knows to wait for its answer.
  RelayThread relay({Step::raw(frame(0x02, first)), Step::ping("abc"),
                     Step::raw(frame(0x00, middle)), Step::raw(frame(0x80, last)),
                     Step::await_pong(), Step::raw(frame(0x88, ""))});
  const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(run.result->ok()) << run.result->error().message;
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].did, "did:plc:fragments");
  // The pong must carry the ping's payload back. The script waits for it before the closing frame,
  // so it is recorded by the time the connection ends.
  EXPECT_EQ(relay.relay().pongs(), std::vector<std::string>{"abc"});
  EXPECT_EQ(read_file(dir / "cursor"), "90\n");
}

// A 64-bit length head; the payload follows separately.
std::string long_head(std::uint8_t first_byte, std::uint64_t size) {
  // The marker 127 is followed by the length in eight bytes, highest first, which is why the shift
  // runs from 56 down to 0.
  std::string out{static_cast<char>(first_byte), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8)
    out += static_cast<char>((size >> shift) & 0xff);
  return out;
}

TEST(WebSocketFrames, OversizeMessageIsDroppedAndTheStreamGoesOn) {
  // One byte over the limit, so the test also notices if the limit is off by one in the lenient
  // direction.
  const std::uint64_t over = upstream::MAX_WS_FRAME_BYTES + 1;
  const std::string big(over, 'x');
  struct Case {
    std::string name;
    std::vector<Step> oversize;
    std::uint64_t len;
  };
  // The logged length covers the whole message: the fragmented one counts "abc", the big part and
  // "de", so 3 + over + 2.
  const Case cases[] = {
      {"one frame", {Step::raw(long_head(0x82, over) + big)}, over},
      // Kept fragments are given up too, and a ping between fragments is still answered.
      {"fragments",
       {Step::raw(frame(0x02, "abc")), Step::raw(long_head(0x00, over) + big), Step::ping("p"),
        Step::raw(frame(0x80, "de"))},
       3 + over + 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A good event on either side of the oversize message shows that the connection lives on and
    // that the reader finds the next frame boundary.
    std::vector<Step> steps{Step::binary(identity_frame(1, "did:plc:before"))};
    steps.insert(steps.end(), c.oversize.begin(), c.oversize.end());
    steps.push_back(Step::binary(identity_frame(2, "did:plc:after")));
    steps.push_back(Step::close(1000));
    RelayThread relay(steps);
    const auto before = metrics::parse_errors().with("oversize_message").get();
    LogCapture log;
    const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
    ASSERT_TRUE(run.result) << c.name;
    ASSERT_TRUE(run.result->ok()) << c.name << ": " << run.result->error().message;
    ASSERT_EQ(run.events.size(), 2u) << c.name;
    EXPECT_EQ(run.events[1].did, "did:plc:after") << c.name;
    // Counted once per message, not once per fragment.
    EXPECT_EQ(metrics::parse_errors().with("oversize_message").get() - before, 1u) << c.name;
    EXPECT_EQ(log.count({R"("level":"WARN")",
                         R"("message":"oversize message dropped","len":)" + std::to_string(c.len)}),
              1)
        << c.name;
    // The cursor moves past the dropped message with the event that follows it.
    EXPECT_EQ(read_file(dir / "cursor"), "2\n") << c.name;
  }
}

TEST(WebSocketFrames, ProtocolFaultsAreReceiveErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The masked frame is otherwise complete, with four mask bytes and one payload byte, so only the
  // mask is at fault. 0x80 continues a message that never began, and 0x82 begins a new one while
  // 0x02 is still open. "partial" makes a 9-byte frame cut to 5, so the connection drops in the
  // middle of the payload.
  const Case cases[] = {
      {raw({0x82, 0x81, 0, 0, 0, 0, 0}), "masked frame"},
      {frame(0x80, "x"), "unexpected continuation frame"},
      {frame(0x02, "x") + frame(0x82, "y"), "expected a continuation frame"},
      {frame(0x81, "\xff"), "text message is not valid UTF-8"},
      {frame(0x88, "\x03"), "close frame with a one-byte body"},
      {frame(0x82, "partial").substr(0, 5), "connection closed without a closing handshake"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Starts at 1 so that the 2 expected at the end can only come from the event delivered just
    // before the fault.
    write_file(dir / "cursor", "1\n");
    RelayThread relay(
        {Step::binary(identity_frame(2, "did:plc:x")), Step::raw(c.bytes), Step::drop()});
    const ConnectionRun run = run_one_connection(relay.url(), dir / "cursor");
    ASSERT_TRUE(run.result) << c.error;
    ASSERT_FALSE(run.result->ok()) << c.error;
    EXPECT_NE(run.result->error().message.find(c.error), std::string::npos)
        << run.result->error().message;
    // A receive error still writes what was taken in before it.
    EXPECT_EQ(read_file(dir / "cursor"), "2\n");
  }
}

}  // namespace
}  // namespace tarnwell::testing
