// The bounds on handshakes in progress, per peer (an IPv4 address, an IPv6 /64) and over all, and
// the once-a-minute log of refusals a client repeats.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "subscribe/handshake_gate.hpp"
#include "subscribe/refusal_log.hpp"

namespace tarnwell::subscribe {
namespace {

namespace ip = boost::asio::ip;

TEST(HandshakeGate, BoundsEachPeerAndAllOfThem) {
  HandshakeGate gate(5, 2);
  std::vector<HandshakeGate::Slot> slots;
  const auto enter = [&](const char* address) -> std::optional<HandshakeGate::Full> {
    auto slot = gate.enter(ip::make_address(address));
    if (!slot) return slot.error();
    slots.push_back(std::move(slot).value());
    return std::nullopt;
  };
  EXPECT_EQ(enter("192.0.2.1"), std::nullopt);
  EXPECT_EQ(enter("::ffff:192.0.2.1"), std::nullopt);  // the same peer, mapped into IPv6
  EXPECT_EQ(enter("192.0.2.1"), HandshakeGate::Full::Address);
  EXPECT_EQ(enter("2001:db8:0:1::1"), std::nullopt);
  EXPECT_EQ(enter("2001:db8:0:1:ffff::2"), std::nullopt);  // the same /64
  EXPECT_EQ(enter("2001:db8:0:1::3"), HandshakeGate::Full::Address);
  EXPECT_EQ(enter("2001:db8:0:2::1"), std::nullopt);  // another /64
  EXPECT_EQ(gate.in_progress(), 5u);
  EXPECT_EQ(enter("198.51.100.7"), HandshakeGate::Full::Everyone);
  // A slot given back, also by a moved-from one's end, makes room for its peer again.
  slots.erase(slots.begin());
  EXPECT_EQ(gate.in_progress(), 4u);
  EXPECT_EQ(enter("192.0.2.1"), std::nullopt);
  slots.clear();
  EXPECT_EQ(gate.in_progress(), 0u);
}

TEST(RefusalLog, EachRefusalOnceAMinutePerAddressWithTheRepeatsCounted) {
  RefusalLog log;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::string refusal = "400 wantedDids: \"alice\" is not a DID";
  EXPECT_EQ(log.admit("192.0.2.1", refusal, t0), 0u);
  EXPECT_EQ(log.admit("192.0.2.1", refusal, t0 + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(log.admit("192.0.2.1", refusal, t0 + std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(log.admit("192.0.2.1", "1008 other", t0 + std::chrono::seconds(30)), 0u);
  EXPECT_EQ(log.admit("192.0.2.2", refusal, t0 + std::chrono::seconds(30)), 0u);
  EXPECT_EQ(log.admit("192.0.2.1", refusal, t0 + std::chrono::seconds(60)), 2u);
  // Bounded: once full, refusals whose minute is over are forgotten to make room.
  for (std::size_t i = 0; i < RefusalLog::kMaxRefusals; ++i)
    log.admit("198.51.100." + std::to_string(i), refusal, t0 + std::chrono::seconds(61));
  EXPECT_EQ(log.admit("203.0.113.1", refusal, t0 + std::chrono::seconds(62)), std::nullopt);
  EXPECT_EQ(log.admit("203.0.113.1", refusal, t0 + std::chrono::seconds(125)), 0u);
}

}  // namespace
}  // namespace tarnwell::subscribe
